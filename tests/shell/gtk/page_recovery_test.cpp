// How a window answers a main-frame load that failed: the engine's own error page (English text on white)
// must never replace the shell's page for an unreachable chart, nor cancel the load that replaced it.

#include <gtest/gtest.h>

#include "shell/gtk/gtk_platform.h"

namespace {

using korvanta::shell::UnreachableReason;
using korvanta::shell::gtk::answer_failed_load;
using korvanta::shell::gtk::FailedLoadAnswer;
using Kind = FailedLoadAnswer::Kind;

TEST(FailedLoad, CancelledOwnEngineAndUnreachableLoads) {
  struct Case {
    const char* what;
    GQuark domain;
    int code;
    bool own_page;
    Kind kind;
    UnreachableReason reason;
  };
  const Case cases[] = {
      {"a load the engine cancelled", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, false, Kind::Nothing,
       UnreachableReason::Other},
      // GIO's "Operation was cancelled": the engine's default answer showed that text as the page.
      {"a load cancelled below the engine", G_IO_ERROR, G_IO_ERROR_CANCELLED, false, Kind::Nothing,
       UnreachableReason::Other},
      {"the shell's own page, cancelled", G_IO_ERROR, G_IO_ERROR_CANCELLED, true, Kind::Nothing,
       UnreachableReason::Other},
      {"the shell's own page, failed", G_IO_ERROR, G_IO_ERROR_NOT_FOUND, true, Kind::Nothing, UnreachableReason::Other},
      {"a download", WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, false,
       Kind::Engine, UnreachableReason::Other},
      {"refused", G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, false, Kind::Unreachable,
       UnreachableReason::ConnectionRefused},
      {"reset", G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, false, Kind::Unreachable, UnreachableReason::ConnectionReset},
      {"timed out", G_IO_ERROR, G_IO_ERROR_TIMED_OUT, false, Kind::Unreachable, UnreachableReason::TimedOut},
      {"no network", G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, false, Kind::Unreachable, UnreachableReason::NoNetwork},
      {"no such host", G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, false, Kind::Unreachable,
       UnreachableReason::NameNotResolved},
      {"a certificate", G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, false, Kind::Unreachable, UnreachableReason::Tls},
      {"anything else", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, false, Kind::Unreachable,
       UnreachableReason::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GError* error = g_error_new_literal(c.domain, c.code, "text");
    const FailedLoadAnswer answer = answer_failed_load(error, c.own_page);
    g_error_free(error);
    EXPECT_EQ(answer.kind, c.kind);
    if (c.kind == Kind::Unreachable) {
      EXPECT_EQ(answer.reason, c.reason);
    }
  }
  EXPECT_EQ(answer_failed_load(nullptr, false).kind, Kind::Unreachable);
}

}  // namespace
