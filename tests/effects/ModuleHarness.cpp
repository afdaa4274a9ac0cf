// The checks every effect module must pass, run on each row of moduleCases().

#include "effects/Registry.h"
#include "tests/effects/ModuleCases.h"
#include "tests/effects/ModuleIdentities.h"
#include "tests/effects/ModuleTestKit.h"
#include "tests/effects/RealtimeGuard.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <random>
#include <set>

namespace vnt::test
{
namespace
{
    constexpr double rate = 48000.0;
    constexpr int maxBlock = 512;

    class ModuleHarness : public ::testing::TestWithParam<ModuleCase>
    {
    protected:
        const ModuleCase& row() const { return GetParam(); }

        std::unique_ptr<Module> create() const
        {
            auto module = createModule (row().typeId);
            if (module == nullptr)
                ADD_FAILURE() << row().typeId << " has a harness row but is not registered";
            return module;
        }

        /** A prepared module whose heavy preset arrives after prepare, so its smoothers move
            during the first blocks. */
        std::unique_ptr<Module> createPrepared (double sampleRate = rate, int blockSize = maxBlock) const
        {
            auto module = create();
            if (module != nullptr)
            {
                module->prepare (sampleRate, blockSize);
                applyPreset (*module, row().heavy);
            }
            return module;
        }

        /** The output of a fresh prepared module over a signal, in blocks of blockSizes. */
        Audio render (const Audio& input, const std::vector<int>& blockSizes) const
        {
            auto out = input;
            if (auto module = createPrepared())
                Driver (*module, rate).processPartition (out, blockSizes);
            return out;
        }
    };

    std::string caseName (const ::testing::TestParamInfo<ModuleCase>& info)
    {
        std::string name (info.param.typeId);
        for (auto& c : name)
            if (! std::isalnum (static_cast<unsigned char> (c)))
                c = '_';
        return name;
    }

    TEST (ModuleHarnessCoverage, EveryRegisteredModuleHasAnIdentityAndAHarnessRow)
    {
        for (const auto& [typeId, factory] : Registry::instance().entries())
        {
            EXPECT_NE (findIdentity (typeId), nullptr) << typeId;
            EXPECT_NE (findCase (typeId), nullptr) << typeId;
        }
    }

    TEST_P (ModuleHarness, IdentityMatchesTheModuleTable)
    {
        const auto* identity = findIdentity (row().typeId);
        ASSERT_NE (identity, nullptr);
        auto module = create();
        ASSERT_NE (module, nullptr);

        EXPECT_EQ (module->type(), identity->typeId);
        EXPECT_EQ (module->label(), identity->label);
        EXPECT_EQ (module->category(), identity->category);
        if (identity->cpuClass)
        {
            EXPECT_EQ (module->cpuClass(), *identity->cpuClass);
        }
        EXPECT_EQ (static_cast<int> (module->params().size()), identity->rows);
        EXPECT_EQ (dynamic_cast<ParamSignalInput*> (module.get()) != nullptr, identity->takesParamSignals);

        // The base answers, before and after the module has run.
        auto check = [&]
        {
            if (identity->latency == Answer::Base)
            {
                EXPECT_EQ (module->latencySamples(), 0);
            }
            if (identity->tail == Answer::Base)
            {
                EXPECT_EQ (module->tailSeconds(), 0.0);
            }
        };
        check();
        applyPreset (*module, row().heavy);
        module->prepare (rate, maxBlock);
        auto audio = testSignal (2, 2 * maxBlock, rate);
        Driver (*module, rate).processInBlocks (audio, maxBlock);
        check();

        if (identity->asset == Answer::Base)
        {
            AssetData asset { "impulse", rate, { { 1.0f, 0.5f }, { 1.0f, 0.5f } }, 120.0 };
            const auto before = module->values;
            EXPECT_FALSE (module->loadAsset (asset));
            EXPECT_FALSE (module->loadAsset (AssetData {}));
            EXPECT_EQ (module->values, before);
        }
    }

    TEST_P (ModuleHarness, ConstructorLoadsTheTableDefaults)
    {
        auto module = create();
        ASSERT_NE (module, nullptr);
        const auto rows = module->params();
        ASSERT_LE (rows.size(), static_cast<std::size_t> (Module::numValues));

        for (std::size_t i = 0; i < module->values.size(); ++i)
        {
            const float expected = i < rows.size() ? rows[i].defaultValue : 0.0f;
            EXPECT_EQ (module->values[i], expected) << "value " << i;
        }

        // Reads outside the table give 0 whatever the slot holds.
        for (int i = static_cast<int> (rows.size()); i < Module::numValues; ++i)
        {
            module->setValue (i, 5.0f);
            EXPECT_EQ (module->value (i), 0.0f) << "value " << i;
        }
        EXPECT_EQ (module->value (-1), 0.0f);
        module->setValue (0, 0.25f);
        EXPECT_EQ (module->value (0), 0.25f);
    }

    TEST_P (ModuleHarness, ParameterTableIsWellFormed)
    {
        auto module = create();
        ASSERT_NE (module, nullptr);

        std::set<std::string_view> ids;
        for (const auto& p : module->params())
        {
            SCOPED_TRACE (std::string (p.id));
            EXPECT_FALSE (p.id.empty());
            EXPECT_TRUE (ids.insert (p.id).second) << "duplicate id";
            EXPECT_FALSE (p.name.empty());
            EXPECT_LE (static_cast<std::uint32_t> (p.kind), 6u);
            EXPECT_LE (p.flag, 1u);
            EXPECT_LT (p.minValue, p.maxValue);
            EXPECT_GE (p.defaultValue, p.minValue);
            EXPECT_LE (p.defaultValue, p.maxValue);
            if (p.kind == ParamKind::Choice)
            {
                EXPECT_EQ (p.maxValue - p.minValue + 1.0f, static_cast<float> (p.options.size()));
                for (auto option : p.options)
                    EXPECT_FALSE (option.empty());
            }
            else
            {
                EXPECT_TRUE (p.options.empty());
            }
        }
    }

    // Before prepare a module runs at its constructor's sizes; blocks longer than anything it
    // could have sized must stay inside its buffers (AddressSanitizer watches in CI).
    TEST_P (ModuleHarness, ProcessBeforePrepareIsSafe)
    {
        for (int channels : { 1, 2, 5 })
            for (bool heavy : { false, true })
            {
                auto module = create();
                ASSERT_NE (module, nullptr);
                if (heavy)
                    applyPreset (*module, row().heavy);
                auto audio = testSignal (channels, 1 + 63 + 4096, rate);
                Driver driver (*module, rate);
                driver.process (audio, 0, 1);
                module->reset();
                driver.process (audio, 1, 63);
                driver.process (audio, 64, 4096);
                EXPECT_TRUE (audio.allFinite()) << channels << " channels, heavy " << heavy;
            }
    }

    TEST_P (ModuleHarness, EmptyBlocksLeaveTheBuffersAlone)
    {
        auto module = createPrepared();
        ASSERT_NE (module, nullptr);
        const auto input = testSignal (2, 256, rate);
        auto audio = input;
        const ProcessContext context;

        module->process (audio.at (0), 0, 256, context);
        module->process (audio.at (0), -1, 256, context);
        module->process (audio.at (0), 2, 0, context);
        module->process (audio.at (0), 2, -5, context);
        module->process (nullptr, 0, 0, context);
        EXPECT_EQ (audio, input);

        Driver (*module, rate).processInBlocks (audio, 64);
        EXPECT_TRUE (audio.allFinite());
    }

    // Channels 0 and 1 come out as in a stereo run whatever follows them; further channels are
    // left alone, or treated like channel 0 by a module that processes every channel.
    TEST_P (ModuleHarness, ChannelCounts)
    {
        constexpr int frames = 4 * maxBlock;
        const auto stereoIn = testSignal (2, frames, rate);
        Audio wide (5, frames);
        for (int c = 0; c < 5; ++c)
            wide.samples (c) = stereoIn.samples (c < 2 ? c : 0);
        const auto wideIn = wide;

        auto stereo = stereoIn;
        auto run = [&] (Audio& audio)
        {
            auto module = createPrepared();
            ASSERT_NE (module, nullptr);
            Driver (*module, rate).processInBlocks (audio, maxBlock);
        };
        run (stereo);
        run (wide);

        EXPECT_TRUE (stereo.allFinite());
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ (wide.samples (c), stereo.samples (c)) << "channel " << c;
        for (int c = 2; c < 5; ++c)
        {
            const auto& expected = row().processesEveryChannel ? wide.samples (0) : wideIn.samples (c);
            EXPECT_EQ (wide.samples (c), expected) << "channel " << c;
        }

        Audio mono (1, frames);
        mono.samples (0) = stereoIn.samples (0);
        run (mono);
        EXPECT_TRUE (mono.allFinite());
    }

    TEST_P (ModuleHarness, RunsAtEverySampleRate)
    {
        const double rates[] = { 44100.0, 48000.0, 96000.0, 192000.0 };
        auto reused = create();
        ASSERT_NE (reused, nullptr);
        applyPreset (*reused, row().heavy);

        for (double sampleRate : rates)
        {
            SCOPED_TRACE (sampleRate);
            const auto input = testSignal (2, static_cast<int> (sampleRate / 8), sampleRate);

            auto fresh = createPrepared (sampleRate);
            ASSERT_NE (fresh, nullptr);
            auto a = input;
            Driver (*fresh, sampleRate).processInBlocks (a, maxBlock);
            EXPECT_TRUE (a.allFinite());

            // The same instance prepared again for the new rate.
            reused->prepare (sampleRate, maxBlock);
            auto b = input;
            Driver (*reused, sampleRate).processInBlocks (b, maxBlock);
            EXPECT_TRUE (b.allFinite());
        }
    }

    TEST_P (ModuleHarness, BlockPartitionsGiveTheSameOutput)
    {
        if (! row().splitTolerance)
            GTEST_SKIP() << "block edges change this module's output";
        const float tolerance = *row().splitTolerance;

        const auto input = testSignal (2, 24 * maxBlock + 100, rate);
        const auto reference = render (input, { maxBlock });
        ASSERT_TRUE (reference.allFinite());

        std::mt19937 random (7);
        std::vector<int> randomSizes;
        for (int i = 0; i < 400; ++i)
            randomSizes.push_back (std::uniform_int_distribution<int> (0, maxBlock) (random));

        const std::vector<std::vector<int>> partitions = { { 1 }, { 7, 64, 511, 0, 512 }, randomSizes };
        for (std::size_t p = 0; p < partitions.size(); ++p)
        {
            const auto out = render (input, partitions[p]);
            if (tolerance == 0.0f)
            {
                EXPECT_TRUE (out == reference) << "partition " << p << " differs by " << maxDifference (out, reference);
            }
            else
            {
                EXPECT_LE (maxDifference (out, reference), tolerance) << "partition " << p;
            }
        }
    }

    TEST_P (ModuleHarness, ResetAndPrepareRepeatTheFirstRun)
    {
        if (! row().repeatsAfterReset)
            GTEST_SKIP() << "this module's output does not repeat after a reset";

        const auto input = testSignal (2, 8 * maxBlock, rate, 3);
        const auto other = testSignal (2, 8 * maxBlock, rate, 4, 0.9f);

        auto module = create();
        ASSERT_NE (module, nullptr);
        applyPreset (*module, row().heavy);
        module->prepare (rate, maxBlock);
        auto first = input;
        Driver (*module, rate).processInBlocks (first, maxBlock);

        auto scratch = other;
        Driver (*module, rate).processInBlocks (scratch, 100);
        module->reset();
        auto afterReset = input;
        Driver (*module, rate).processInBlocks (afterReset, maxBlock);
        EXPECT_TRUE (afterReset == first) << "differs by " << maxDifference (afterReset, first);

        module->prepare (96000.0, maxBlock);
        scratch = other;
        Driver (*module, 96000.0).processInBlocks (scratch, maxBlock);
        module->prepare (rate, maxBlock);
        auto afterPrepare = input;
        Driver (*module, rate).processInBlocks (afterPrepare, maxBlock);
        EXPECT_TRUE (afterPrepare == first) << "differs by " << maxDifference (afterPrepare, first);
    }

    TEST_P (ModuleHarness, ExtremeValuesGiveFiniteOutput)
    {
        auto module = create();
        ASSERT_NE (module, nullptr);
        module->prepare (rate, maxBlock);
        const auto rows = module->params();
        const auto defaults = module->values;

        // Each row alone at either end, then all rows at one end, then random mixes of ends.
        std::vector<std::array<float, Module::numValues>> settings;
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (float v : { rows[i].minValue, rows[i].maxValue })
            {
                auto s = defaults;
                s[i] = v;
                settings.push_back (s);
            }
        std::mt19937 random (11);
        for (int mix = 0; mix < 6; ++mix)
        {
            auto s = defaults;
            for (std::size_t i = 0; i < rows.size(); ++i)
            {
                const bool top = mix == 1 || (mix > 1 && (random() & 1) != 0);
                s[i] = top ? rows[i].maxValue : rows[i].minValue;
            }
            settings.push_back (s);
        }

        const auto loud = testSignal (2, 4 * maxBlock, rate, 5, 1.0f);
        for (std::size_t k = 0; k < settings.size(); ++k)
        {
            module->values = settings[k];
            auto moving = loud;
            Driver (*module, rate).processInBlocks (moving, maxBlock);
            module->reset();
            auto settled = loud;
            Driver (*module, rate).processInBlocks (settled, maxBlock);
            ASSERT_TRUE (moving.allFinite() && settled.allFinite()) << "setting " << k;
        }
    }

    TEST_P (ModuleHarness, LongSilenceLeavesNoSubnormals)
    {
        auto module = createPrepared();
        ASSERT_NE (module, nullptr);
        Driver driver (*module, rate);

        auto loud = testSignal (2, static_cast<int> (rate / 2), rate, 9, 1.0f);
        driver.processInBlocks (loud, maxBlock);

        Audio silence (2, maxBlock);
        const auto blocks = static_cast<int> (row().silenceSeconds * rate / maxBlock);
        bool subnormalOutput = false;
        for (int b = 0; b < blocks; ++b)
        {
            for (int c = 0; c < 2; ++c)
                std::fill (silence.samples (c).begin(), silence.samples (c).end(), 0.0f);
            driver.process (silence, 0, maxBlock);
            subnormalOutput = subnormalOutput || silence.anySubnormal();
        }
        EXPECT_FALSE (subnormalOutput);

        ASSERT_TRUE (row().states) << "no state probe for " << row().typeId;
        StateList states;
        row().states (*module, states);
        for (std::size_t i = 0; i < states.floats.size(); ++i)
            EXPECT_NE (std::fpclassify (states.floats[i]), FP_SUBNORMAL) << "float state " << i;
        for (std::size_t i = 0; i < states.doubles.size(); ++i)
            EXPECT_NE (std::fpclassify (states.doubles[i]), FP_SUBNORMAL) << "double state " << i;
    }

    TEST_P (ModuleHarness, ProcessNeitherAllocatesNorLocks)
    {
        auto module = createPrepared();
        ASSERT_NE (module, nullptr);
        const auto rows = module->params();
        const auto defaults = module->values;

        auto stereo = testSignal (2, 4 * maxBlock, rate);
        auto mono = testSignal (1, maxBlock, rate);
        auto wide = testSignal (5, maxBlock, rate);
        Driver driver (*module, rate);

        long allocations = 0, deallocations = 0, locks = 0;
        {
            RealtimeGuard guard;
            driver.processInBlocks (stereo, maxBlock);
            driver.process (mono, 0, 17);
            driver.process (wide, 0, maxBlock);
            driver.process (stereo, 0, 0);
            module->process (nullptr, 0, 0, driver.context());
            for (std::size_t i = 0; i < rows.size(); ++i)
                for (float v : { rows[i].minValue, rows[i].maxValue })
                {
                    module->values[i] = v;
                    driver.process (stereo, 0, 333);
                    driver.process (stereo, 333, 1);
                    module->values = defaults;
                }
            driver.processInBlocks (stereo, 1);
            allocations = guard.allocations();
            deallocations = guard.deallocations();
            locks = guard.locks();
        }
        EXPECT_EQ (allocations, 0);
        EXPECT_EQ (deallocations, 0);
        EXPECT_EQ (locks, 0);
    }

    INSTANTIATE_TEST_SUITE_P (Modules, ModuleHarness, ::testing::ValuesIn (moduleCases().begin(), moduleCases().end()),
                              caseName);
} // namespace
} // namespace vnt::test
