/*
 * Loads the certificate file named by context::test_certificate_path() and makes the web context
 * accept it for the host of context::pravel_origin_text() and for 127.0.0.1. An empty path or a
 * failed load leaves trust unchanged; a load failure is logged.
 */
#include "shell/test_trust.h"

#include <string>

#include "host/context.h"
#include "base/log.h"

namespace ktl::shell {

void trust_test_certificate(WebKitWebContext* web_context) {
  std::string path(context::test_certificate_path());
  if (path.empty()) return;
  GError* error = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_file(path.c_str(), &error);
  if (!cert) {
    log::notice("test certificate not loaded: " + std::string(error ? error->message : "unknown error"));
    g_clear_error(&error);
    return;
  }
  auto host = context::origin_host(context::pravel_origin_text());
  if (host) webkit_web_context_allow_tls_certificate_for_host(web_context, cert, host->c_str());
  webkit_web_context_allow_tls_certificate_for_host(web_context, cert, "127.0.0.1");
  g_object_unref(cert);
}

}  // namespace ktl::shell
