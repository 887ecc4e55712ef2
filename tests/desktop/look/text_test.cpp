#include "desktop/look/text.h"

#include <gtest/gtest.h>

namespace {

TEST(DurationText, MinutesAndSecondsWithHoursFromAnHourOn)
{
    const struct
    {
        std::int64_t seconds;
        const char* text;
    } cases[] = {{0, "00:00"},         {5, "00:05"},       {75, "01:15"},     {599, "09:59"},
                 {3599, "59:59"},      {3600, "1:00:00"},  {3725, "1:02:05"}, {36000 + 61, "10:01:01"},
                 {-5, "00:00"}};
    for (const auto& c : cases)
        EXPECT_EQ(durationText(c.seconds).toStdString(), c.text) << c.seconds;
}

} // namespace
