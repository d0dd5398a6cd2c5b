/*
 * Checks the text and the number an Error carries when it is made from an errno value, a
 * std::error_code or plain words.
 */
#include "apptraffic/base/result.h"

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace velnor {
namespace {

// errnoError() puts the failed action before the reason, systemError() gives the reason alone. The
// timed_out row comes from the generic category and still keeps its number.
TEST(PlatformErrors, KeepTheNumberAndSayItTheSameWayEverywhere) {
  struct Case {
    Error error;
    std::string text;
    int code;
  } cases[] = {
      {errnoError("open /run/x", ENOENT), "open /run/x: no such file or directory", ENOENT},
      {errnoError("bind", EADDRINUSE), "bind: address already in use", EADDRINUSE},
      {systemError(EPERM), "operation not permitted", EPERM},
      {systemError(std::error_code(ECONNREFUSED, std::system_category())), "connection refused", ECONNREFUSED},
      {systemError(std::make_error_code(std::errc::timed_out)), "connection timed out", ETIMEDOUT},
      // Numbers the C library does not know keep no code.
      {errnoError("netfilter configuration", 0), "netfilter configuration: errno 0", 0},
      {systemError(-5), "errno -5", 0},
      {Error("capture setup failed"), "capture setup failed", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.code(), c.code) << c.text;
  }
}

TEST(PlatformErrors, CodesOfOtherCategoriesKeepTheirOwnMessage) {
  // This code belongs to a category of asio's own, where its value is 2. Read as an errno that
  // would be ENOENT, so the number must be dropped.
  const asio::error_code code = asio::error::eof;
  const Error error = systemError(code);
  EXPECT_EQ(error.text(), code.message());
  EXPECT_EQ(error.code(), 0);
}

}  // namespace
}  // namespace velnor
