/*
 * Loads one page over HTTPS from a local `HttpsServer` into a WebKit view inside a shown GTK
 * window, then checks the page's title and URI. A GLib main loop runs until the load finishes or
 * `kHangLimit` runs out. Signal handlers turn TLS errors and load failures into test failures. The
 * test certificate is trusted on the default web context before the view is created, because the
 * view is built on that context.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/context.h"
#include "gui/support/dialogs.h"
#include "gui/support/https_server.h"
#include "shell/test_trust.h"

namespace {

// The display, the bus and WebKit's processes work in the test environment.
TEST(GuiSmoke, WebViewLoadsThePravelStandIn) {
  // Without the certificate the HTTPS load could only end in a TLS error, so the test skips
  // instead of failing.
  if (ktl::context::test_certificate_path().empty()) GTEST_SKIP() << "needs the test build's certificate";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  ktl::test::HttpsServer pravel;
  pravel.page("/", "<title>stand-in</title><p>hello</p>");
  ASSERT_TRUE(pravel.start());
  ktl::shell::trust_test_certificate(webkit_web_context_get_default());
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  bool finished = false;
  // `ctx` lives on the stack until the end of the test, so the callback's pointer to it stays
  // valid for the whole loop run.
  struct Ctx {
    GMainLoop* loop;
    bool* finished;
  } ctx{loop, &finished};
  // The unary plus turns the captureless lambda into a plain function pointer, which `G_CALLBACK`
  // needs.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     auto* c = static_cast<Ctx*>(p);
                     // `load-changed` also fires for started, redirected and committed; only
                     // finished ends the loop.
                     if (e == WEBKIT_LOAD_FINISHED) {
                       *c->finished = true;
                       g_main_loop_quit(c->loop);
                     }
                   }),
                   &ctx);
  // Returning FALSE leaves the event to the remaining handlers and the default handling.
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(+[](WebKitWebView*, char* uri, GTlsCertificate*, GTlsCertificateFlags f, gpointer) -> gboolean {
                     ADD_FAILURE() << "TLS error " << f << " for " << uri;
                     return FALSE;
                   }), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* e, gpointer) -> gboolean {
                     ADD_FAILURE() << "load failed " << uri << ": " << e->message;
                     return FALSE;
                   }), nullptr);
  // If the load hangs, the loop is still quit and `finished` stays false; the source removes
  // itself after firing once.
  g_timeout_add(static_cast<guint>(ktl::test::kHangLimit.count()),
                +[](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (pravel.origin() + "/").c_str());
  g_main_loop_run(loop);
  EXPECT_TRUE(finished);
  // The title reaches the view shortly after the load ends.
  ktl::test::run_until([&] { return webkit_web_view_get_title(WEBKIT_WEB_VIEW(view)) != nullptr; });
  EXPECT_STREQ(webkit_web_view_get_title(WEBKIT_WEB_VIEW(view)), "stand-in");
  // The URI must equal the loaded one exactly, so any redirect fails the test.
  EXPECT_EQ(std::string(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view))), pravel.origin() + "/");
  // Destroying the window also destroys the view it contains.
  gtk_widget_destroy(window);
  g_main_loop_unref(loop);
}

}  // namespace
