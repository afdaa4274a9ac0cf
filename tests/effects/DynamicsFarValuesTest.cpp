#include "tests/effects/ModuleTestKit.h"
#include "tests/effects/support/ModuleLookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace vnt::test
{
namespace
{
    // A smoothed level that swings from one far end to the other must not leave its smoother or
    // the gain engine stuck: once the value is back, the module plays as if it had never left.
    TEST (DynamicsFarValues, ALevelSwungToBothFarEndsDoesNotStick)
    {
        struct Case
        {
            const char* type;
            const char* row;
            const char* engagedRow = nullptr; // a switch set beside the row under test
            float engagedValue = 0.0f;
        };
        const Case cases[] = {
            { "vnt.compressor", "thr_db" },
            { "vnt.compressor", "knee_db" },
            { "vnt.compressor", "makeup_db" },
            { "vnt.compressor", "auto_ref_db", "auto_mk", 100.0f },
            { "vnt.contour", "drive_db" },
            { "vnt.contour", "upper_db" },
            { "vnt.contour", "lower_db", "lower_mode", 1.0f },
            { "vnt.contour", "lift_floor_db", "lower_mode", 1.0f },
            { "vnt.contour", "expand_range_db", "lower_mode", 2.0f },
            { "vnt.contour", "output_db" },
            { "vnt.contour", "time" },
            { "vnt.gate", "open_db" },
            { "vnt.gate", "hyst_db" },
            { "vnt.punch", "punch_db" },
            { "vnt.punch", "body_db" },
            { "vnt.limiter", "drive_db" },
            { "vnt.limiter", "ceiling_db" },
            { "vnt.limiter", "trim_db" },
            { "vnt.limiter", "soft_clip_knee_db", "soft_clip", 1.0f },
            { "vnt.trim", "level" },
        };
        constexpr double rate = 48000.0;
        constexpr int block = 480;
        constexpr int blocks = 60; // 0.6 s

        for (const auto& c : cases)
        {
            auto swung = lookup::createModule (c.type);
            auto steady = lookup::createModule (c.type);
            ASSERT_NE (swung, nullptr) << c.type;
            const int row = lookup::rowIndex (*swung, c.row);
            ASSERT_GE (row, 0) << c.type << " " << c.row;
            for (auto* m : { swung.get(), steady.get() })
            {
                if (c.engagedRow != nullptr)
                    m->setValue (lookup::rowIndex (*m, c.engagedRow), c.engagedValue);
                m->prepare (rate, block);
            }
            const float home = swung->values[static_cast<std::size_t> (row)];

            const Audio input = testSignal (2, block * blocks, rate, 7, 0.9f);
            Audio a = input, b = input;
            for (int k = 0; k < blocks; ++k)
            {
                swung->values[static_cast<std::size_t> (row)] = k == 2 ? -3.0e38f : (k == 3 ? 3.0e38f : home);
                swung->process (a.at (k * block), 2, block, {});
                steady->process (b.at (k * block), 2, block, {});
            }

            // The last 100 ms, well after every smoother and follower has settled again.
            double worst = 0.0;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = block * (blocks - 10); i < block * blocks; ++i)
                {
                    const double d = std::fabs (a.channel (ch)[i] - b.channel (ch)[i]);
                    worst = d <= worst ? worst : d; // NaN too
                }
            EXPECT_LT (worst, 1e-3) << c.type << " " << c.row;
        }
    }
} // namespace
} // namespace vnt::test
