// The checks every effect module must pass, run on each row of moduleCases().

#include "effects/Registry.h"
#include "tests/effects/ModuleCases.h"
#include "tests/effects/ModuleIdentities.h"
#include "tests/effects/ModuleTestKit.h"
#include "tests/effects/RealtimeGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>
#include <cmath>
#include <random>
#include <set>

namespace vnt::test
{
namespace
{
    constexpr double rate = 48000.0;
    constexpr int maxBlock = 512;

    /** A reported tail that a caller can use: neither NaN nor negative (it may be infinite). */
    bool tailIsUsable (const Module& module)
    {
        // NaN fails because every comparison with NaN is false, and +infinity passes.
        return module.tailSeconds() >= 0.0;
    }

    // The fixture is parameterized by ModuleCase, so each registered row runs every TEST_P below
    // once.
    class ModuleHarness : public ::testing::TestWithParam<ModuleCase>
    {
    protected:
        const ModuleCase& row() const { return GetParam(); }

        /** A module as its factory makes it. */
        std::unique_ptr<Module> construct() const
        {
            // ADD_FAILURE does not stop the test. Each caller's ASSERT_NE on the null result ends
            // it.
            auto module = createModule (row().typeId);
            if (module == nullptr)
                ADD_FAILURE() << row().typeId << " has a harness row but is not registered";
            return module;
        }

        /** A module holding the row's base values. */
        std::unique_ptr<Module> create() const
        {
            auto module = construct();
            // The base values are written right after construction, before any prepare, so every
            // module starts from them.
            if (module != nullptr)
                applyPreset (*module, row().base);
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
            // If construction failed, the input comes back unchanged and construct has already
            // recorded the failure.
            if (auto module = createPrepared())
                Driver (*module, rate).processPartition (out, blockSizes);
            return out;
        }
    };

    std::string caseName (const ::testing::TestParamInfo<ModuleCase>& info)
    {
        // gtest instance names accept only letters, digits and underscores, so "vnt.limiter"
        // becomes "vnt_limiter".
        std::string name (info.param.typeId);
        for (auto& c : name)
            if (! std::isalnum (static_cast<unsigned char> (c)))
                c = '_';
        return name;
    }

    TEST (ModuleHarnessCoverage, EveryRegisteredModuleHasAnIdentityAndAHarnessRow)
    {
        // Driven by the registry, so a registered module whose test file lacks a HarnessRow or
        // whose identity is absent fails here.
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
        // Whether the module implements ParamSignalInput must match the identity's
        // takesParamSignals.
        EXPECT_EQ (dynamic_cast<ParamSignalInput*> (module.get()) != nullptr, identity->takesParamSignals);

        // The base answers, before and after the module has run.
        auto check = [&]
        {
            // Latency and tail are pinned to 0 only where the identity marks them Answer::Base.
            if (identity->latency == Answer::Base)
            {
                EXPECT_EQ (module->latencySamples(), 0);
            }
            if (identity->tail == Answer::Base)
            {
                EXPECT_EQ (module->tailSeconds(), 0.0);
            }
        };
        // Run once on the fresh module and again after the heavy preset, prepare and two blocks.
        check();
        applyPreset (*module, row().heavy);
        module->prepare (rate, maxBlock);
        auto audio = testSignal (2, 2 * maxBlock, rate);
        Driver (*module, rate).processInBlocks (audio, maxBlock);
        check();

        if (identity->asset == Answer::Base)
        {
            // Both a well-formed asset and an empty one must be refused, leaving the values
            // exactly as they were.
            AssetData asset { "impulse", rate, { { 1.0f, 0.5f }, { 1.0f, 0.5f } }, 120.0 };
            const auto before = module->values;
            EXPECT_FALSE (module->loadAsset (asset));
            EXPECT_FALSE (module->loadAsset (AssetData {}));
            EXPECT_EQ (module->values, before);
        }
    }

    TEST_P (ModuleHarness, ConstructorLoadsTheTableDefaults)
    {
        auto module = construct();
        ASSERT_NE (module, nullptr);
        const auto rows = module->params();
        // The values array holds numValues slots, so a longer table could not be stored.
        ASSERT_LE (rows.size(), static_cast<std::size_t> (Module::numValues));

        for (std::size_t i = 0; i < module->values.size(); ++i)
        {
            // Slots past the table must start at 0.
            const float expected = i < rows.size() ? rows[i].defaultValue : 0.0f;
            EXPECT_EQ (module->values[i], expected) << "value " << i;
        }

        // Reads outside the table give 0 whatever the slot holds.
        for (int i = static_cast<int> (rows.size()); i < Module::numValues; ++i)
        {
            // setValue may store 5 past the table, but value() must still read 0. Below, value(-1)
            // must read 0 and an in-range write must read back.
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
            // The kind enum has values up to 6, and the flag is 0 or 1.
            EXPECT_LE (static_cast<std::uint32_t> (p.kind), 6u);
            EXPECT_LE (p.flag, 1u);
            EXPECT_LT (p.minValue, p.maxValue);
            EXPECT_GE (p.defaultValue, p.minValue);
            EXPECT_LE (p.defaultValue, p.maxValue);
            if (p.kind == ParamKind::Choice)
            {
                // A choice row spans integer indexes min..max with one option per index. For
                // example, min 0 and max 2 need 3 options.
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
                // A one-sample block, then 63 samples after a reset, then 4096, which is far more
                // than maxBlock.
                auto audio = testSignal (channels, 1 + 63 + 4096, rate);
                Driver driver (*module, rate);
                // Blocks are given as offset and length within the audio.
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

        // The second argument is the channel count and the third the sample count. Zero or
        // negative channels, zero or negative samples, and a null buffer must all leave the audio
        // untouched.
        module->process (audio.at (0), 0, 256, context);
        module->process (audio.at (0), -1, 256, context);
        module->process (audio.at (0), 2, 0, context);
        module->process (audio.at (0), 2, -5, context);
        module->process (nullptr, 0, 0, context);
        // Exact equality with the input proves no sample was written.
        EXPECT_EQ (audio, input);

        // After those calls, a normal run must still give finite output.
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
        // One instance keeps the heavy preset from before any prepare and is prepared again at
        // each rate, next to a fresh instance per rate.
        auto reused = create();
        ASSERT_NE (reused, nullptr);
        applyPreset (*reused, row().heavy);

        for (double sampleRate : rates)
        {
            SCOPED_TRACE (sampleRate);
            // An eighth of a second at each rate.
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
        // An empty tolerance marks a module whose output depends on block edges, so the test is
        // skipped.
        if (! row().splitTolerance)
            GTEST_SKIP() << "block edges change this module's output";
        const float tolerance = *row().splitTolerance;

        // 24 full blocks plus 100 samples, so the input ends partway through a block.
        const auto input = testSignal (2, 24 * maxBlock + 100, rate);
        const auto reference = render (input, { maxBlock });
        ASSERT_TRUE (reference.allFinite());

        std::mt19937 random (7);
        std::vector<int> randomSizes;
        // Seed 7 gives the same 400 sizes on every run. Sizes include 0.
        for (int i = 0; i < 400; ++i)
            randomSizes.push_back (std::uniform_int_distribution<int> (0, maxBlock) (random));

        // Single-sample blocks, a hand-picked mix that includes an empty block and 511, and the
        // random sizes.
        const std::vector<std::vector<int>> partitions = { { 1 }, { 7, 64, 511, 0, 512 }, randomSizes };
        for (std::size_t p = 0; p < partitions.size(); ++p)
        {
            const auto out = render (input, partitions[p]);
            // With zero tolerance, the outputs must be equal as buffers, not merely close.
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

        // Two different signals, so state left over from the second would show in the repeated
        // first.
        const auto input = testSignal (2, 8 * maxBlock, rate, 3);
        const auto other = testSignal (2, 8 * maxBlock, rate, 4, 0.9f);

        auto module = create();
        ASSERT_NE (module, nullptr);
        applyPreset (*module, row().heavy);
        module->prepare (rate, maxBlock);
        auto first = input;
        Driver (*module, rate).processInBlocks (first, maxBlock);

        auto scratch = other;
        // Blocks of 100 of the other signal leave state at block edges the reference never had.
        // reset() must clear it.
        Driver (*module, rate).processInBlocks (scratch, 100);
        module->reset();
        auto afterReset = input;
        Driver (*module, rate).processInBlocks (afterReset, maxBlock);
        EXPECT_TRUE (afterReset == first) << "differs by " << maxDifference (afterReset, first);

        // A prepare at 96 kHz, a run, and a prepare back at 48 kHz must also restore the first run
        // exactly.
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
        // Two settings per row: that row at its minimum, then at its maximum, with the rest at
        // their values after create.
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
                // Mix 0 puts every row at its minimum, mix 1 every row at its maximum, and mixes 2
                // to 5 pick an end per row from seed 11.
                const bool top = mix == 1 || (mix > 1 && (random() & 1) != 0);
                s[i] = top ? rows[i].maxValue : rows[i].minValue;
            }
            settings.push_back (s);
        }

        const auto loud = testSignal (2, 4 * maxBlock, rate, 5, 1.0f);
        for (std::size_t k = 0; k < settings.size(); ++k)
        {
            // Each setting is run once with smoothers moving from the previous one, then again
            // after reset() with state cleared.
            module->values = settings[k];
            auto moving = loud;
            Driver (*module, rate).processInBlocks (moving, maxBlock);
            module->reset();
            auto settled = loud;
            Driver (*module, rate).processInBlocks (settled, maxBlock);
            ASSERT_TRUE (moving.allFinite() && settled.allFinite()) << "setting " << k;
            ASSERT_TRUE (tailIsUsable (*module)) << "setting " << k << ": tail " << module->tailSeconds();
        }
    }

    TEST_P (ModuleHarness, LongSilenceLeavesNoSubnormals)
    {
        auto module = createPrepared();
        ASSERT_NE (module, nullptr);
        Driver driver (*module, rate);

        // Half a second of loud signal fills every filter and envelope before the silence.
        auto loud = testSignal (2, static_cast<int> (rate / 2), rate, 9, 1.0f);
        driver.processInBlocks (loud, maxBlock);

        Audio silence (2, maxBlock);
        // For example, the default 2 seconds gives 187 blocks of 512 after truncation, and the
        // limiter's 1 second gives 93.
        const auto blocks = static_cast<int> (row().silenceSeconds * rate / maxBlock);
        bool subnormalOutput = false;
        for (int b = 0; b < blocks; ++b)
        {
            // The buffer is zeroed again for every block, because process writes its output in
            // place.
            for (int c = 0; c < 2; ++c)
                std::fill (silence.samples (c).begin(), silence.samples (c).end(), 0.0f);
            driver.process (silence, 0, maxBlock);
            subnormalOutput = subnormalOutput || silence.anySubnormal();
        }
        EXPECT_FALSE (subnormalOutput);

        // A row without a states probe fails here, since the subnormal check of the module's
        // states could not run.
        ASSERT_TRUE (row().states) << "no state probe for " << row().typeId;
        StateList states;
        row().states (*module, states);
        for (std::size_t i = 0; i < states.floats.size(); ++i)
            EXPECT_NE (std::fpclassify (states.floats[i]), FP_SUBNORMAL) << "float state " << i;
        for (std::size_t i = 0; i < states.doubles.size(); ++i)
            EXPECT_NE (std::fpclassify (states.doubles[i]), FP_SUBNORMAL) << "double state " << i;
    }

    // RealtimeGuard counts allocations, deallocations and lock use while it is in scope.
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
            // Odd lengths, five channels, an empty block and a null buffer all run inside the
            // guard.
            driver.process (mono, 0, 17);
            driver.process (wide, 0, maxBlock);
            driver.process (stereo, 0, 0);
            module->process (nullptr, 0, 0, driver.context());
            for (std::size_t i = 0; i < rows.size(); ++i)
                for (float v : { rows[i].minValue, rows[i].maxValue })
                {
                    // Each row at each end runs as 333 samples then 1, then the defaults are
                    // restored before the next value.
                    module->values[i] = v;
                    driver.process (stereo, 0, 333);
                    driver.process (stereo, 333, 1);
                    module->values = defaults;
                }
            driver.processInBlocks (stereo, 1);
            // The counts are read before the guard's scope ends.
            allocations = guard.allocations();
            deallocations = guard.deallocations();
            locks = guard.locks();
        }
        EXPECT_EQ (allocations, 0);
        EXPECT_EQ (deallocations, 0);
        EXPECT_EQ (locks, 0);
    }

    //==========================================================================
    // Hostile values, transport and input.

    constexpr float farOut = 1.0e9f;
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();

    using Values = std::array<float, Module::numValues>;

    /** Feeds test audio block by block, the transport following the samples unless the caller
        gives one, and tells whether every output sample was finite. */
    class Feeder
    {
    public:
        Feeder (Module& moduleToRun, double runRate, int block) : module (moduleToRun), sampleRate (runRate), blockSize (block)
        {
        }

        // Runs whole blocks, then a shorter one. For example, 0.05 s at 48 kHz is 2400 samples:
        // four blocks of 512 and one of 352. block is called before the && so every block runs
        // even after a failure.
        bool run (double seconds, const ProcessContext* fixed = nullptr)
        {
            bool finite = true;
            const auto total = static_cast<long> (seconds * sampleRate);
            for (long done = 0; done < total; done += blockSize)
            {
                const int n = static_cast<int> (std::min<long> (blockSize, total - done));
                finite = block (n, fixed) && finite;
            }
            return finite;
        }

        bool block (int n, const ProcessContext* fixed = nullptr)
        {
            // A block that would run past the end of the source restarts at sample 0 instead of
            // splitting.
            if (offset + n > source.numSamples())
                offset = 0;
            // Only two channels are filled and processed. n must not exceed the 4096 samples that
            // audio holds.
            for (int c = 0; c < 2; ++c)
                std::copy_n (source.channel (c) + offset, n, audio.channel (c));
            ProcessContext context;
            context.tempoBpm = 120.0;
            // At 120 BPM there are 2 beats per second, so the beat equals seconds times 2.
            context.beatPosition = static_cast<double> (position) / sampleRate * 2.0;
            context.isPlaying = true;
            module.process (audio.at (0), 2, n, fixed != nullptr ? *fixed : context);
            // Position and offset advance even when the caller gives a fixed context.
            position += n;
            offset += n;
            // Returns on the first non-finite sample of either channel.
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    if (! std::isfinite (audio.channel (c)[i]))
                        return false;
            return true;
        }

        /** Output that is finite from one second on, once the cause is gone: first without a
            reset, then after one. */
        bool recovers()
        {
            // One second for the cause to pass, then a quarter second that must be finite. Only if
            // that fails is the module reset and given the same chance again.
            run (1.0);
            if (run (0.25))
                return true;
            module.reset();
            run (1.0);
            return run (0.25);
        }

        Audio audio { 2, 4096 };

    private:
        Module& module;
        double sampleRate;
        int blockSize;
        // One second of source at 48 kHz, which block loops over.
        Audio source = testSignal (2, 48000, 48000.0, 21, 0.7f);
        int offset = 0;
        std::int64_t position = 0;
    };

    // Lists each row whose value differs from the default as id=value. The !(==) form also lists a
    // NaN, which never equals itself.
    std::string describe (const Module& module, const Values& values, const Values& defaults)
    {
        std::string text;
        const auto rows = module.params();
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (! (values[i] == defaults[i]))
                text += std::string (rows[i].id) + "=" + std::to_string (values[i]) + " ";
        return text.empty() ? "defaults" : text;
    }

    /** Every row at its maximum: wet paths, feedback and characters run, which many modules'
        defaults leave idle. */
    Values engagedValues (const Module& module)
    {
        auto s = module.values;
        const auto rows = module.params();
        for (std::size_t i = 0; i < rows.size(); ++i)
            s[i] = rows[i].maxValue;
        return s;
    }

    // Far outside a row's range a module clamps where it must; it never crashes, hangs, reads
    // outside a buffer or turns finite input into non-finite output.
    TEST_P (ModuleHarness, ValuesFarOutsideTheirRangesGiveFiniteOutput)
    {
        auto module = create();
        ASSERT_NE (module, nullptr);
        module->prepare (rate, maxBlock);
        const auto rows = module->params();
        const Values defaults = module->values;
        const float magnitudes[] = { farOut, 1.0e20f, 3.0e38f };

        // Each row alone at each far value, from the defaults and from the engaged setting.
        std::vector<Values> settings;
        // Each row alone at ±1e9, ±1e20 and ±3e38, first from the defaults, then from every row at
        // its maximum.
        for (const auto& base : { defaults, engagedValues (*module) })
            for (std::size_t i = 0; i < rows.size(); ++i)
                for (float m : magnitudes)
                    for (float v : { -m, m })
                    {
                        auto s = base;
                        s[i] = v;
                        settings.push_back (s);
                    }
        // Puts a row back to its table default where the row's base values had moved it.
        for (std::size_t i = 0; i < rows.size(); ++i)
        {
            auto s = defaults;
            s[i] = rows[i].defaultValue;
            settings.push_back (s);
        }
        std::mt19937 random (13);
        // Mixes 0 to 2 set every row to -m, mixes 3 to 5 set every row to +m, and mixes 6 to 11
        // pick per row among ±m and the row's ends. m cycles through the three magnitudes.
        for (int mix = 0; mix < 12; ++mix)
        {
            auto s = defaults;
            const float m = magnitudes[mix % 3];
            for (std::size_t i = 0; i < rows.size(); ++i)
            {
                const float choices[] = { -m, m, rows[i].minValue, rows[i].maxValue };
                s[i] = mix < 6 ? (mix < 3 ? -m : m) : choices[random() % 4];
            }
            settings.push_back (s);
        }
        for (const auto& preset : row().combinations)
        {
            auto s = defaults;
            // Indexes in a combination that are not rows of this module are skipped.
            for (const auto& [index, v] : preset)
                if (lookup::isRow (*module, index))
                    s[static_cast<std::size_t> (index)] = v;
            settings.push_back (s);
        }

        // One feeder serves every setting, so the transport and source keep moving across
        // settings.
        Feeder feeder (*module, rate, maxBlock);
        for (const auto& s : settings)
        {
            module->values = s;
            // 0.05 s is 2400 samples, first with state carried over from the previous setting and
            // then after reset().
            const bool moving = feeder.run (0.05);
            module->reset();
            const bool settled = feeder.run (0.05);
            ASSERT_TRUE (moving && settled) << describe (*module, s, defaults);
            ASSERT_TRUE (tailIsUsable (*module)) << "tail " << module->tailSeconds() << " at " << describe (*module, s, defaults);
        }
    }

    // A value that is not finite reads as a usable one wherever it arrives: stored before
    // prepare (on a fresh module that has not been prepared yet, too), before a reset, or
    // between blocks; the output stays finite while it is set and after it is gone.
    TEST_P (ModuleHarness, NonFiniteValuesAtAnyMomentGiveFiniteOutput)
    {
        auto module = create();
        ASSERT_NE (module, nullptr);
        const auto rows = module->params();
        const Values defaults = module->values;
        const Values engaged = engagedValues (*module);
        constexpr int block = 256;
        constexpr float hostile[] = { nan, inf, -inf };

        for (const auto* base : { &defaults, &engaged })
            for (std::size_t i = 0; i < rows.size(); ++i)
            {
                const char* setting = base == &engaged ? ", engaged:" : ":";

                // A fresh module runs before its first prepare; one instance per row, since
                // the first prepare is the costly one.
                auto fresh = create();
                ASSERT_NE (fresh, nullptr);
                Feeder freshFeeder (*fresh, rate, block);
                for (float v : hostile)
                {
                    // The same fresh instance gets NaN, +inf and -inf one after another, each for
                    // one block of 256, without any prepare.
                    fresh->values = *base;
                    fresh->values[i] = v;
                    // The && means the tail is checked only when the output was finite.
                    EXPECT_TRUE (freshFeeder.block (block) && tailIsUsable (*fresh))
                        << rows[i].id << " = " << v << setting << " before the first prepare, tail " << fresh->tailSeconds();
                }

                for (float v : hostile)
                {
                    auto bad = *base;
                    bad[i] = v;
                    std::string failures;
                    // Failures are collected rather than asserted, so all six moments of one value
                    // report together.
                    auto expect = [&] (bool finite, const Module& m, const char* moment)
                    {
                        if (! finite)
                            failures += std::string (" output not finite ") + moment + ";";
                        if (! tailIsUsable (m))
                            failures += " tail " + std::to_string (m.tailSeconds()) + " " + moment + ";";
                    };

                    Feeder feeder (*module, rate, block);
                    module->values = bad;
                    // Prepare runs with the bad value already stored.
                    module->prepare (rate, maxBlock);
                    expect (feeder.run (0.01), *module, "set at prepare");
                    module->values = *base;
                    expect (feeder.run (0.01), *module, "after the value set at prepare");
                    module->values = bad;
                    module->reset();
                    expect (feeder.run (0.01), *module, "set at reset");
                    module->values = *base;
                    expect (feeder.run (0.01), *module, "after the value set at reset");
                    module->values = bad;
                    expect (feeder.run (0.01), *module, "set while running");
                    module->values = *base;
                    expect (feeder.run (0.01), *module, "after the value set while running");
                    EXPECT_TRUE (failures.empty()) << rows[i].id << " = " << v << setting << failures;
                }
            }
    }

    // One row after another, then every row at once, non-finite between blocks of a running
    // module: finite output while it lasts and afterwards.
    TEST_P (ModuleHarness, NonFiniteValuesCrashNothingAndPass)
    {
        auto module = createPrepared();
        ASSERT_NE (module, nullptr);
        const auto rows = module->params();
        const Values settled = module->values;

        Feeder feeder (*module, rate, maxBlock);
        // Runs 0.05 s first, so the bad values arrive in a running module.
        feeder.run (0.05);
        // NaN, then +inf, then -inf in one row, the settled value between them.
        for (std::size_t i = 0; i < rows.size(); ++i)
        {
            for (float v : { nan, inf, -inf })
            {
                module->values[i] = v;
                EXPECT_TRUE (feeder.run (0.02)) << "row " << rows[i].id << " = " << v;
                EXPECT_TRUE (tailIsUsable (*module)) << "row " << rows[i].id << " = " << v << ": tail " << module->tailSeconds();
                module->values = settled;
                // One clean block separates each bad value from the next.
                feeder.block (maxBlock);
            }
            // After the three values, the row must recover as recovers() allows.
            ASSERT_TRUE (feeder.recovers()) << "row " << rows[i].id;
        }

        // Every row at once.
        for (float v : { nan, inf })
        {
            // fill also covers slots beyond the table, which value() reads as 0.
            module->values.fill (v);
            EXPECT_TRUE (feeder.run (0.02)) << "every row = " << v;
            EXPECT_TRUE (tailIsUsable (*module)) << "every row = " << v << ": tail " << module->tailSeconds();
            module->values = settled;
            ASSERT_TRUE (feeder.recovers()) << "every row = " << v;
        }
    }

    TEST_P (ModuleHarness, AbsurdTransportCrashesNothingAndPasses)
    {
        auto module = createPrepared();
        ASSERT_NE (module, nullptr);
        Feeder feeder (*module, rate, maxBlock);
        feeder.run (0.05);

        const double dnan = std::numeric_limits<double>::quiet_NaN();
        const double dinf = std::numeric_limits<double>::infinity();
        const double tempos[] = { 0.0, -120.0, dnan, dinf, -dinf, 1e-300, 1e12, 120.0 };
        const double positions[] = { dnan, 1e15, -1e15, dinf, -dinf, 0.0 };
        auto absurd = [&] (double tempo, double beat)
        {
            for (bool playing : { true, false })
            {
                ProcessContext context;
                context.tempoBpm = tempo;
                context.beatPosition = beat;
                context.isPlaying = playing;
                // Each pair runs a full block, a 7-sample block and, with the beat moved by half,
                // another full block, both playing and stopped.
                feeder.block (maxBlock, &context);
                feeder.block (7, &context);
                context.beatPosition = beat + 0.5; // a transport that moves, however absurdly
                feeder.block (maxBlock, &context);
            }
        };
        // Each tempo with every position, then each position with every tempo, the transport
        // made sane again after each round.
        for (double tempo : tempos)
        {
            for (double beat : positions)
                absurd (tempo, beat);
            // After each tempo's round, the module must recover under the sane transport block
            // builds.
            ASSERT_TRUE (feeder.recovers()) << "tempo " << tempo;
        }
        for (double beat : positions)
        {
            for (double tempo : tempos)
                absurd (tempo, beat);
            ASSERT_TRUE (feeder.recovers()) << "beat " << beat;
        }
    }

    // One bad sample from upstream must not silence the effect for good: recursive states that
    // took it in are cleared, without a reset, within the module's tail and a second.
    TEST_P (ModuleHarness, NonFiniteInputDoesNotLatch)
    {
        struct Burst
        {
            const char* name;
            std::vector<float> samples;
        };
        const Burst bursts[] = {
            { "one NaN", { nan } },
            { "one infinity", { inf } },
            { "a run", { nan, inf, -inf, nan, 1.0f, nan, -inf, inf, nan, nan, nan, nan, -inf, nan, inf, nan } },
        };

        for (bool heavy : { false, true })
            for (const auto& burst : bursts)
            {
                SCOPED_TRACE (std::string (burst.name) + (heavy ? ", heavy" : ", defaults"));
                auto module = create();
                ASSERT_NE (module, nullptr);
                module->prepare (rate, maxBlock);
                if (heavy)
                    applyPreset (*module, row().heavy);

                Feeder feeder (*module, rate, maxBlock);
                feeder.run (0.1);
                // The burst lands inside a block, after its first sample.
                const int n = static_cast<int> (burst.samples.size());
                feeder.block (0);
                ProcessContext context;
                context.isPlaying = true;
                // The burst starts at sample 5 of a 64 + n sample block, on both channels. The
                // rest of the block is zero.
                Audio hit (2, 64 + n);
                for (int c = 0; c < 2; ++c)
                    std::copy (burst.samples.begin(), burst.samples.end(), hit.channel (c) + 5);
                // Processed directly, so the feeder's transport and source offset do not move for
                // this block.
                module->process (hit.at (0), 2, 64 + n, context);

                const double tail = module->tailSeconds();
                // A module that reports an infinite tail has no deadline to check against, so it
                // is skipped.
                if (! std::isfinite (tail))
                    continue;
                // The module gets its tail plus one second, then half a second that must be
                // entirely finite.
                feeder.run (tail + 1.0);
                EXPECT_TRUE (feeder.run (0.5)) << "still not finite " << tail + 1.0 << " s after the burst";
            }
    }

    // Every block size up to the prepared one, in one run; and a module prepared for blocks of one.
    TEST_P (ModuleHarness, EveryBlockSizeUpToThePreparedOne)
    {
        std::vector<int> sizes (maxBlock);
        for (int i = 0; i < maxBlock; ++i)
            sizes[static_cast<std::size_t> (i)] = i + 1;
        // 512 * 513 / 2 = 131328 samples, exactly the sum of block sizes 1 to 512.
        const int total = maxBlock * (maxBlock + 1) / 2;
        const auto input = testSignal (2, total, rate, 17);

        const auto whole = render (input, { maxBlock });
        const auto growing = render (input, sizes);
        ASSERT_TRUE (growing.allFinite());
        if (row().splitTolerance)
        {
            // Compared only where the row allows block partitions.
            EXPECT_LE (maxDifference (growing, whole), *row().splitTolerance);
        }

        auto module = create();
        ASSERT_NE (module, nullptr);
        // Prepared for one-sample blocks, with the heavy preset after prepare as in
        // createPrepared.
        module->prepare (rate, 1);
        applyPreset (*module, row().heavy);
        auto single = testSignal (2, 4800, rate, 17);
        Driver (*module, rate).processInBlocks (single, 1);
        EXPECT_TRUE (single.allFinite());
    }

    // A caller may prepare again for another rate and block size, and reset between any two
    // blocks; blocks up to the newest prepared size stay inside the buffers.
    TEST_P (ModuleHarness, PrepareAndResetBetweenAnyBlocks)
    {
        struct Step
        {
            double sampleRate;
            int blockSize;
        };
        const Step steps[] = { { 48000.0, 512 }, { 96000.0, 64 }, { 44100.0, 2048 }, { 22050.0, 1 }, { 192000.0, 4096 }, { 48000.0, 300 } };

        auto module = create();
        ASSERT_NE (module, nullptr);
        applyPreset (*module, row().heavy);
        std::mt19937 random (19);
        for (const auto& step : steps)
        {
            SCOPED_TRACE (step.sampleRate);
            module->prepare (step.sampleRate, step.blockSize);
            // At most 6000 samples. For example, block 1 gives 104 samples, and block 4096 is
            // capped at 6000.
            auto audio = testSignal (2, std::min (4 * step.blockSize + 100, 6000), step.sampleRate, 23);
            Driver driver (*module, step.sampleRate);
            for (int offset = 0; offset < audio.numSamples();)
            {
                // Random lengths from 0 up to the prepared size, cut to what remains, so
                // zero-length blocks occur too.
                const int n = std::min (audio.numSamples() - offset,
                                        std::uniform_int_distribution<int> (0, step.blockSize) (random));
                driver.process (audio, offset, n);
                offset += n;
                // About one block in three is followed by a reset.
                if (random() % 3 == 0)
                    module->reset();
            }
            EXPECT_TRUE (audio.allFinite());
        }
    }

    // Each row becomes one instance named by caseName. Both calls to moduleCases() return a span
    // over the same vector, so begin and end belong together.
    INSTANTIATE_TEST_SUITE_P (Modules, ModuleHarness, ::testing::ValuesIn (moduleCases().begin(), moduleCases().end()),
                              caseName);
} // namespace
} // namespace vnt::test
