/*
 * Answers requests on the program's local scheme from the embedded files of the context.
 * register_scheme hands WebKit the serve callback, with the context as its data, and marks the
 * scheme secure. serve asks loader::answer for the request's path, wraps the body in a memory
 * stream and finishes the request with a 200 response carrying the content type and, when the
 * answer has one, the content-security policy.
 */
#include "shell/loader_scheme.h"

#include <string>

#include "host/loader.h"

namespace ktl::loader {
namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const context::Context*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  Answer answer = loader::answer(context, path ? path : "");

  // The body moves into a heap string, which the GBytes deletes when its last reference goes. The
  // stream can therefore outlive this call without a second copy of the body.
  auto* bytes = new std::string(std::move(answer.body));
  GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  // A response with headers of its own must name its Content-Type again, or
  // WebKit drops the page's scripts and styles.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
  if (answer.csp) soup_message_headers_replace(headers, "Content-Security-Policy", answer.csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

void register_scheme(WebKitWebContext* web_context, const context::Context& context) {
  std::string scheme(SCHEME);
  // The context goes in as non-const user data only because the callback takes a gpointer; serve
  // reads it as const. No destroy function is given, so the context must outlive the web context.
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve, const_cast<context::Context*>(&context),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace ktl::loader
