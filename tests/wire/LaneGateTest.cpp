/*
 * Checks LaneGate, which lets readers enter and leave while a writer closes it and waits, up to a
 * time-out, for those inside to leave. It also checks the HostedPlugins table, which hands out
 * numbered entries with rising generation values for plugin pointers keyed by a 16-byte instance
 * id. The gate tests time closeAndWait against readers that leave, never leave or run in a loop,
 * and each undoes a successful close with reopen or ScopedClose. The table tests fill, reuse and
 * search entries, using fake plugin pointers that are never dereferenced.
 */
#include "host/HostedPlugins.h"
#include "host/LaneGate.h"
#include "wire/ReaderInside.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{
using vantrel::test::ReaderInside;

TEST (LaneGate, ClosesAtOnceWhenIdleAndRefusesReadersWhileClosed)
{
    LaneGate gate;
    const auto before = Clock::now();
    // With no reader inside, the close succeeds at once, well under half the default time-out.
    ASSERT_TRUE (gate.closeAndWait());
    EXPECT_LT (Clock::now() - before, LaneGate::defaultCloseTimeout / 2) << "an idle gate does not wait out the time-out";
    EXPECT_TRUE (gate.isClosed());

    // tryEnter counts the reader in, sees the gate closed and counts it back out.
    EXPECT_EQ (gate.tryEnter(), LaneGate::Entry::refused);
    EXPECT_EQ (gate.readersInside(), 0) << "a refused entry restores the count";
    // Leaving must be passed the entry result, so a refused entry is not subtracted twice.
    gate.leave (LaneGate::Entry::refused);
    EXPECT_EQ (gate.readersInside(), 0) << "leaving after a refusal counts nothing out";

    gate.reopen();
    const auto entry = gate.tryEnter();
    EXPECT_EQ (entry, LaneGate::Entry::entered);
    EXPECT_EQ (gate.readersInside(), 1);
    gate.leave (entry);
    EXPECT_EQ (gate.readersInside(), 0);
}

TEST (LaneGate, WriterWaitsForAReaderThatLeaves)
{
    LaneGate gate;
    // Holds the gate from the test thread until leave is called.
    ReaderInside reader (gate);
    ASSERT_TRUE (reader.entered);

    const auto before = Clock::now();
    std::thread leaver ([&] {
        std::this_thread::sleep_for (50ms);
        reader.leave();
    });
    // Returns true once the reader leaves after 50 ms, long before the time-out.
    EXPECT_TRUE (gate.closeAndWait());
    const auto waited = Clock::now() - before;
    leaver.join();
    EXPECT_GE (waited, 50ms);
    EXPECT_LT (waited, LaneGate::defaultCloseTimeout) << "the writer went on when the reader left";
    EXPECT_TRUE (gate.isClosed());
    // Undoes the close so the gate is left open as it was found.
    gate.reopen();
}

TEST (LaneGate, GivesUpAfterTwoSecondsAndLeavesTheGateOpen)
{
    LaneGate gate;
    ReaderInside reader (gate);
    ASSERT_TRUE (reader.entered);

    const auto before = Clock::now();
    // The reader never leaves, so the close gives up after the default time-out of two seconds.
    EXPECT_FALSE (gate.closeAndWait());
    const auto waited = Clock::now() - before;
    EXPECT_GE (waited, 2s);
    EXPECT_LT (waited, 2500ms);
    // A failed close must reopen the gate for readers.
    EXPECT_FALSE (gate.isClosed());

    const auto another = gate.tryEnter();
    EXPECT_EQ (another, LaneGate::Entry::entered) << "a reader gets in after the writer gave up";
    gate.leave (another);
    reader.leave();
    // With no reader left inside, the same gate closes again.
    EXPECT_TRUE (gate.closeAndWait());
    gate.reopen();
}

TEST (LaneGate, ASetTimeOutIsTheOneTheWriterWaits)
{
    LaneGate gate;
    // Replaces the default time-out, so the failed close below ends after about 100 ms.
    gate.setCloseTimeout (100ms);
    ReaderInside reader (gate);
    ASSERT_TRUE (reader.entered);

    const auto before = Clock::now();
    EXPECT_FALSE (gate.closeAndWait());
    const auto waited = Clock::now() - before;
    EXPECT_GE (waited, 100ms);
    EXPECT_LT (waited, LaneGate::defaultCloseTimeout);
    EXPECT_FALSE (gate.isClosed());
}

TEST (LaneGate, ReaderAndWriterNeverOverlap)
{
    LaneGate gate;
    std::atomic<bool> writerWorking { false }, readerWorking { false }, stop { false };
    std::atomic<int> overlaps { 0 }, readerEntries { 0 };

    std::thread reader ([&] {
        while (! stop.load())
        {
            // ScopedEntry leaves the gate when it goes out of scope, including on the continue
            // path.
            const LaneGate::ScopedEntry entry (gate);
            if (! entry.entered())
                continue;
            ++readerEntries;
            // Each side raises its own flag and then reads the other's. With these default
            // sequentially consistent atomics, two overlapping sections cannot both miss each
            // other.
            readerWorking = true;
            if (writerWorking.load())
                ++overlaps;
            readerWorking = false;
        }
    });

    int closes = 0;
    const auto deadline = Clock::now() + 10s;
    for (int round = 0; round < 100; ++round)
    {
        // Let the reader in between closes, so that every close meets a busy reader.
        const auto entriesBefore = readerEntries.load();
        // Waits for a new reader entry, bounded by a 10-second deadline shared across all rounds.
        while (readerEntries.load() == entriesBefore && Clock::now() < deadline)
            std::this_thread::yield();

        // ScopedClose reopens the gate at the end of each round, which the isClosed check at the
        // end relies on.
        const LaneGate::ScopedClose close (gate);
        if (! close.closed())
            continue;
        ++closes;
        writerWorking = true;
        if (readerWorking.load())
            ++overlaps;
        std::this_thread::sleep_for (20us);
        writerWorking = false;
    }
    stop = true;
    reader.join();

    // Each round must close within the time-out, since the reader's section is short.
    EXPECT_EQ (closes, 100);
    EXPECT_GE (readerEntries.load(), 100);
    EXPECT_EQ (overlaps.load(), 0);
    EXPECT_FALSE (gate.isClosed()) << "every close was undone";
    EXPECT_EQ (gate.readersInside(), 0);
}

class HostedPluginsTest : public ::testing::Test
{
protected:
    // The table only stores and compares the pointers.
    Plugin* plugin (int index) { return reinterpret_cast<Plugin*> (&storage[static_cast<std::size_t> (index)]); }

    // The ids share their first byte and differ in the last byte only. For example, idNumber(3)
    // has byte 0 = 0x40, byte 15 = 3 and zeros elsewhere.
    static PluginInstanceId idNumber (int number)
    {
        std::uint8_t bytes[16] {};
        bytes[15] = static_cast<std::uint8_t> (number);
        bytes[0] = 0x40;
        return PluginInstanceId (bytes);
    }

    HostedPlugins table;
    // Gives 64 distinct addresses for plugin(), covering the indexes up to 60 used below.
    std::array<std::uint64_t, 64> storage {};
};

TEST_F (HostedPluginsTest, GivesThirtyTwoEntriesWithRisingGenerations)
{
    for (int i = 0; i < HostedPlugins::numEntries; ++i)
    {
        const auto assigned = table.add (plugin (i), idNumber (i));
        ASSERT_TRUE (assigned.has_value());
        EXPECT_EQ (assigned->slot, i);
        // The first fill gives slot i the generation i + 1, so slot 0 gets 1 and slot 31 gets 32.
        EXPECT_EQ (assigned->generation, static_cast<std::uint32_t> (i + 1));
        EXPECT_FALSE (table.entry (i).enabled);
    }
    // A full table refuses the add and does not record the id.
    EXPECT_FALSE (table.add (plugin (40), idNumber (40)).has_value()) << "a 33rd plugin gets no entry";
    EXPECT_EQ (table.findSlot (idNumber (40)), -1);

    for (int i = 0; i < HostedPlugins::numEntries; ++i)
    {
        EXPECT_EQ (table.findGeneration (static_cast<std::uint32_t> (i + 1)), plugin (i));
        EXPECT_EQ (table.findSlot (idNumber (i)), i);
    }
    // Generation 0 was never handed out, and 33 is one past the highest.
    EXPECT_EQ (table.findGeneration (0), nullptr);
    EXPECT_EQ (table.findGeneration (33), nullptr);
}

TEST_F (HostedPluginsTest, ReusedEntryGetsANewGenerationAndAnExistingIdKeepsItsEntry)
{
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE (table.add (plugin (i), idNumber (i)).has_value());

    // Adding an id already present returns its existing slot and generation and keeps plugin(3),
    // not plugin(50).
    const auto again = table.add (plugin (50), idNumber (3));
    ASSERT_TRUE (again.has_value());
    EXPECT_EQ (again->slot, 3);
    EXPECT_EQ (again->generation, 4u);
    EXPECT_EQ (table.findGeneration (4), plugin (3)) << "the entry is not changed";

    // Set so the later check shows that reusing slot 5 resets enabled.
    table.entry (5).enabled = true;
    table.remove (idNumber (5));
    EXPECT_EQ (table.findSlot (idNumber (5)), -1);
    EXPECT_EQ (table.findGeneration (6), nullptr) << "a removed plugin's generation finds nothing";
    // Removing an id twice, or one never added, changes nothing.
    table.remove (idNumber (5));
    table.remove (idNumber (60));

    const auto reused = table.add (plugin (9), idNumber (9));
    ASSERT_TRUE (reused.has_value());
    EXPECT_EQ (reused->slot, 5) << "the first free entry";
    // Eight generations were handed out so far, so the reused slot 5 gets 9, not its old 6.
    EXPECT_EQ (reused->generation, 9u) << "one above the highest given so far";
    EXPECT_FALSE (table.entry (5).enabled);
    EXPECT_EQ (table.findGeneration (9), plugin (9));
    EXPECT_EQ (table.findGeneration (6), nullptr);

    const auto next = table.add (plugin (10), idNumber (10));
    ASSERT_TRUE (next.has_value());
    // Slots 0 to 7 are taken again, so the next free slot is 8, with generation 10.
    EXPECT_EQ (next->slot, 8);
    EXPECT_EQ (next->generation, 10u);
}

TEST_F (HostedPluginsTest, IdsMatchInAllSixteenBytes)
{
    std::uint8_t bytes[16] {};
    bytes[0] = 1;
    const PluginInstanceId first (bytes);
    // last differs from first only in byte 15, so a match on fewer than all 16 bytes would wrongly
    // find first's entry.
    bytes[15] = 1;
    const PluginInstanceId last (bytes);

    ASSERT_TRUE (table.add (plugin (0), first).has_value());
    EXPECT_EQ (table.findSlot (last), -1);
    const auto second = table.add (plugin (1), last);
    ASSERT_TRUE (second.has_value());
    EXPECT_EQ (second->slot, 1);
}
} // namespace
