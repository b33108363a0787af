/*
 * Checks that AuxLog writes each entry on a single line of standard error. Carriage return,
 * newline, escape, tab and delete in the message come out as escape text inside a quoted msg
 * value.
 */
#include "log/aux_logger.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AuxLogger, ControlCharactersCannotForgeEntriesOrDriveTheTerminal) {
  testing::internal::CaptureStderr();
  logging::AuxLog(logging::AuxLevel::kError, "bad\r\ntime=x level=info msg=forged\x1b[2J\t\x7f");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(R"(msg="bad\r\ntime=x level=info msg=forged\x1b[2J\t\x7f")"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one entry, one line";
}

}  // namespace
