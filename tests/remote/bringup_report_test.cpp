// The suite's reports: the text one and the JUnit XML one give every verdict, and the XML stays
// well-formed whatever a detail holds (a fault's text, a server's console output).

#include <gtest/gtest.h>

#include "bringup_suite.h"

namespace {

using remote::Result;

// Feeds one passed, one failed and one skipped verdict through formatReport and formatJUnit and
// looks for exact fragments of the output. No target or image is needed, as both functions work on
// the verdict list alone. The failed detail carries all five XML special characters and an escape
// byte.
TEST(BringUpReportTest, TextAndJUnitGiveEveryVerdict) {
  std::vector<remote::Verdict> const verdicts = {
      {"vector table", Result::Pass, "98 words match"},
      {"reaches main", Result::Fail, "HardFault in HardFault_Handler: <\"console\" & 'text'>\x1b[31m"},
      {"tick", Result::Skip, "the firmware trapped before main"},
  };
  std::string const text = remote::formatReport(verdicts);
  // The name is padded to 18 columns plus a space: 12 characters and 7 spaces here, 4 and 15 for
  // "tick".
  EXPECT_NE(text.find("PASS  vector table       98 words match\n"), std::string::npos) << text;
  EXPECT_NE(text.find("SKIP  tick               the firmware trapped before main\n"), std::string::npos) << text;
  // The leading newline requires the totals to start a line of their own.
  EXPECT_NE(text.find("\n1 passed, 1 failed, 1 skipped\n"), std::string::npos) << text;

  std::string const xml = remote::formatJUnit(verdicts, "bring-up <image> on 127.0.0.1:3333");
  EXPECT_NE(xml.find("<testsuite name=\"bring-up &lt;image&gt; on 127.0.0.1:3333\" tests=\"3\" failures=\"1\" "
                     "errors=\"0\" skipped=\"1\">"),
            std::string::npos)
      << xml;
  // A passed detail is element text, while failed and skipped ones are attributes.
  EXPECT_NE(xml.find("<testcase classname=\"bringup_suite\" name=\"vector table\"><system-out>98 words "
                     "match</system-out></testcase>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<failure message=\"HardFault in HardFault_Handler: &lt;&quot;console&quot; &amp; "
                     "&apos;text&apos;&gt;?[31m\"/>"),
            std::string::npos)
      << "escaped, the terminal code's escape byte replaced: " << xml;
  EXPECT_NE(xml.find("<skipped message=\"the firmware trapped before main\"/>"), std::string::npos) << xml;
}

}  // namespace
