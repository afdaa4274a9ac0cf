/*
 * Tests the payload writer and reader by comparing them with hand-built bytes and with JUCE's own
 * ValueTree stream form. The helpers at the top build payload bytes without using the code under
 * test. sameValue and sameTree compare trees down to the bit, and isLeadingPartOf defines what a
 * cut-off read is allowed to return. The tests cover a round trip of a tree with every value kind,
 * agreement with JUCE's reader on random trees, a cut at every byte, a table of hostile payloads
 * checked for time, counts and depth, duplicate names, and a run in a limited address space.
 */
#include "fuzz/PayloadCheck.h"
#include "protocol/Payload.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace payload = vantrel::payload;

namespace
{
// Payload bytes written by hand, independent of the reader under test.
std::string count (long long n)
{
    // The sign is kept apart from the magnitude, because the head byte carries it as a flag.
    auto magnitude = (unsigned long long) (n < 0 ? -n : n);
    std::string body;

    // Bytes are emitted low first, and the loop ends when no set bits remain. Zero therefore gets
    // an empty body, and 300 (0x12C) gets the bytes 0x2C, 0x01.
    for (; magnitude > 0; magnitude >>= 8)
        body += (char) (magnitude & 0xff);

    // The head byte holds the number of body bytes, with 0x80 set for negatives. So count(5) is
    // "\x01\x05", count(0) is "\x00" and count(-3) is "\x81\x03".
    return std::string (1, (char) (body.size() | (n < 0 ? 0x80 : 0))) + body;
}

// Types and property names are written as NUL-terminated UTF-8, so the terminator is appended
// here.
std::string text (const std::string& s) { return s + std::string (1, '\0'); }
// The value size of 5 covers the kind byte 1 plus the four bytes of the int. Those bytes are
// copied in host byte order.
std::string intValue (int v) { return count (5) + '\x01' + std::string (reinterpret_cast<const char*> (&v), 4); }
// A value whose size count is zero has no kind byte at all. The tests read it back as void.
std::string voidValue() { return count (0); }

// Reads from a std::string so the hand-built byte strings can be fed straight to the reader.
// intact is passed through and may be null.
juce::ValueTree read (const std::string& bytes, bool* intact = nullptr)
{
    return payload::read (bytes.data(), bytes.size(), intact);
}

// Builds a tree that exercises each edge the format must keep: both int limits, int64 values,
// signed zero, infinity, a denormal, both bools, empty and multi-byte text, binary with embedded
// NULs, empty binary, a nested array holding void, and a void property. It also has two children,
// the second holding one child with a property and one without.
juce::ValueTree richTree()
{
    juce::ValueTree tree ("loadPlugin");
    tree.setProperty ("messageUuid", "0f8fad5bd9cb469fa16570867728950e", nullptr);
    tree.setProperty ("intMin", std::numeric_limits<int>::min(), nullptr);
    tree.setProperty ("intMax", std::numeric_limits<int>::max(), nullptr);
    tree.setProperty ("int64Min", std::numeric_limits<juce::int64>::min(), nullptr);
    // The cast keeps the var's kind int64 even though 3 fits an int. kindOf tells the two apart.
    tree.setProperty ("int64Small", (juce::int64) 3, nullptr);
    tree.setProperty ("double", 0.1, nullptr);
    tree.setProperty ("negativeZero", -0.0, nullptr);
    tree.setProperty ("infinity", std::numeric_limits<double>::infinity(), nullptr);
    tree.setProperty ("denormal", std::numeric_limits<double>::denorm_min(), nullptr);
    tree.setProperty ("yes", true, nullptr);
    tree.setProperty ("no", false, nullptr);
    tree.setProperty ("emptyText", "", nullptr);
    tree.setProperty ("unicode", juce::String::fromUTF8 ("K\xc3\xb6nig \xe2\x99\xab \xf0\x9f\x8e\xa7"), nullptr);
    // The explicit size keeps the embedded NUL bytes that a C-string length would cut off.
    tree.setProperty ("binary", juce::MemoryBlock ("\0\1\xff\0", 4), nullptr);
    tree.setProperty ("emptyBinary", juce::MemoryBlock(), nullptr);
    tree.setProperty ("array", juce::Array<juce::var> { 1, "two", juce::Array<juce::var> { 3.5, juce::var() } }, nullptr);
    tree.setProperty ("void", juce::var(), nullptr);

    juce::ValueTree first ("plugin");
    first.setProperty ("value", 0.25, nullptr);
    juce::ValueTree second ("ParameterLayout");
    juce::ValueTree parameter ("Parameter");
    parameter.setProperty ("id", "gain", nullptr);
    second.appendChild (parameter, nullptr);
    // This child has no properties and no children, which is the smallest tree the reader must
    // rebuild.
    second.appendChild (juce::ValueTree ("Parameter"), nullptr);
    tree.appendChild (first, nullptr);
    tree.appendChild (second, nullptr);
    return tree;
}

enum class Kind { isVoid, isUndefined, isInt, isInt64, isBool, isDouble, isString, isBinary, isArray };

// Each kind check is tried in turn, and the first one that matches wins. A var that matches none
// of them counts as void.
Kind kindOf (const juce::var& v)
{
    if (v.isUndefined()) return Kind::isUndefined;
    if (v.isInt()) return Kind::isInt;
    if (v.isInt64()) return Kind::isInt64;
    if (v.isBool()) return Kind::isBool;
    if (v.isDouble()) return Kind::isDouble;
    if (v.isString()) return Kind::isString;
    if (v.isBinaryData()) return Kind::isBinary;
    if (v.isArray()) return Kind::isArray;
    return Kind::isVoid;
}

// Same kind and same bits: doubles compare by representation, so -0.0 and NaN count.
bool sameValue (const juce::var& a, const juce::var& b)
{
    // Kinds must match first, so int 3 and int64 3, or int 1 and true, count as different even
    // where var's == would call them equal.
    if (kindOf (a) != kindOf (b))
        return false;

    if (a.isDouble())
    {
        // Comparing bit patterns keeps -0.0 apart from 0.0. It also lets the same NaN bits count
        // as equal, which == on doubles never does.
        const double x = a, y = b;
        return std::memcmp (&x, &y, sizeof (x)) == 0;
    }

    if (a.isArray())
    {
        // Arrays compare by size first, then element by element through the same rules, at any
        // depth.
        if (a.size() != b.size())
            return false;

        for (int i = 0; i < a.size(); ++i)
            if (! sameValue (a[i], b[i]))
                return false;

        return true;
    }

    // JUCE compares two empty blocks through memcmp with null pointers.
    if (a.isBinaryData())
    {
        const auto& x = *a.getBinaryData();
        const auto& y = *b.getBinaryData();
        // When both blocks are empty, the equal sizes settle it and memcmp is not called.
        return x.getSize() == y.getSize() && (x.isEmpty() || std::memcmp (x.getData(), y.getData(), x.getSize()) == 0);
    }

    // Void and undefined values are equal by kind alone. Every other kind falls back to var's own
    // ==.
    return a.isVoid() || a.isUndefined() || a == b;
}

::testing::AssertionResult sameTree (const juce::ValueTree& a, const juce::ValueTree& b)
{
    // The failure message names the first type, count or property that differs, so a failed run
    // points at the spot.
    if (a.getType() != b.getType())
        return ::testing::AssertionFailure() << "type " << a.getType().toString() << " vs " << b.getType().toString();

    if (a.getNumProperties() != b.getNumProperties() || a.getNumChildren() != b.getNumChildren())
        return ::testing::AssertionFailure() << "counts differ in " << a.getType().toString();

    for (int i = 0; i < a.getNumProperties(); ++i)
    {
        const auto name = a.getPropertyName (i);

        // Names are compared at the same index, so the same properties in another order fail.
        if (name != b.getPropertyName (i) || ! sameValue (a[name], b[name]))
            return ::testing::AssertionFailure() << "property " << i << " (" << name.toString() << ") differs";
    }

    for (int i = 0; i < a.getNumChildren(); ++i)
        if (auto r = sameTree (a.getChild (i), b.getChild (i)); ! r)
            return r;

    return ::testing::AssertionSuccess();
}

// What a damaged read may give: the original's type, a leading run of its properties and
// children, all whole except possibly the last thing read.
::testing::AssertionResult isLeadingPartOf (const juce::ValueTree& part, const juce::ValueTree& whole)
{
    if (part.getType() != whole.getType())
        return ::testing::AssertionFailure() << "type differs";

    // A partial read can only lose things. It may never have more properties or children than the
    // tree that was written.
    if (part.getNumProperties() > whole.getNumProperties() || part.getNumChildren() > whole.getNumChildren())
        return ::testing::AssertionFailure() << "more read than written";

    // Properties are read before children, so once any child is present, every property must
    // already be there.
    if (part.getNumChildren() > 0 && part.getNumProperties() != whole.getNumProperties())
        return ::testing::AssertionFailure() << "children read before all properties";

    // Each property read must equal the written one exactly, so a property is either whole or
    // missing.
    for (int i = 0; i < part.getNumProperties(); ++i)
    {
        const auto name = part.getPropertyName (i);

        if (name != whole.getPropertyName (i) || ! sameValue (part[name], whole[name]))
            return ::testing::AssertionFailure() << "property " << name.toString() << " differs";
    }

    for (int i = 0; i < part.getNumChildren(); ++i)
    {
        // Only the last child may be cut short, and it is checked recursively. Every earlier child
        // must match the written one in full.
        const bool last = i == part.getNumChildren() - 1;

        if (auto r = last ? isLeadingPartOf (part.getChild (i), whole.getChild (i))
                          : sameTree (part.getChild (i), whole.getChild (i)); ! r)
            return r;
    }

    return ::testing::AssertionSuccess();
}

// A lone tree has depth 1. richTree has depth 3, going from the root to ParameterLayout to
// Parameter.
int depthOf (const juce::ValueTree& tree)
{
    int deepest = 0;

    for (const auto& child : tree)
        deepest = std::max (deepest, depthOf (child));

    return deepest + 1;
}

TEST (Payload, RoundTripKeepsEveryKindOrderAndChildren)
{
    // NaN is added here rather than in richTree, because the truncation test compares against
    // richTree and this check needs a NaN property.
    auto tree = richTree();
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    tree.setProperty ("nan", nan, nullptr);

    const auto bytes = payload::write (tree);
    bool intact = false;
    const auto back = payload::read (bytes.getData(), bytes.getSize(), &intact);

    EXPECT_TRUE (intact);
    EXPECT_TRUE (sameTree (back, tree));
    // sameTree already matched the NaN bits. This line also confirms the value still reads as NaN.
    EXPECT_TRUE (std::isnan ((double) back["nan"]));
    // Writing the tree that was read gives the same bytes, so the round trip is stable in both
    // directions.
    EXPECT_EQ (payload::write (back), bytes);
    EXPECT_EQ (back["unicode"].toString(), tree["unicode"].toString());

    // The payload is exactly JUCE's stream form.
    juce::MemoryOutputStream juceBytes;
    // The payload must equal JUCE's own stream form byte for byte.
    tree.writeToStream (juceBytes);
    EXPECT_EQ (juceBytes.getMemoryBlock(), bytes);
}

// Random trees in the writer's form read the same through both readers.
TEST (Payload, AgreesWithJuceReaderOnWellFormedPayloads)
{
    // A fixed seed makes every run build the same 300 trees, so a failing index can be reproduced.
    juce::Random random (20240611);

    const auto randomValue = [&random] (auto& self, int depth) -> juce::var
    {
        // Below depth 3 the draw can reach the default case, which nests an array. From depth 3
        // on, nextInt(9) only gives cases 0 to 8, which bounds how deep arrays go.
        switch (random.nextInt (depth < 3 ? 10 : 9))
        {
            case 0: return random.nextInt();
            case 1: return random.nextInt64();
            case 2: return random.nextDouble() * 1e6 - 5e5;
            case 3: return random.nextBool();
            // Dropping up to seven leading characters varies the length of the text, and can leave
            // it empty.
            case 4: return juce::String::toHexString (random.nextInt64()).substring (random.nextInt (8));
            case 5: { juce::MemoryBlock m ((size_t) random.nextInt (40)); random.fillBitsRandomly (m.getData(), m.getSize()); return m; }
            case 6: return juce::var (juce::Array<juce::var>());
            case 7: return juce::var();
            case 8: return juce::String();
            default:
            {
                juce::Array<juce::var> items;
                for (int i = random.nextInt (4); --i >= 0;)
                    items.add (self (self, depth + 1));
                return items;
            }
        }
    };

    const auto randomTree = [&] (auto& self, int depth) -> juce::ValueTree
    {
        // The types come from the five names t0 to t4, so siblings often share a type.
        juce::ValueTree tree (juce::Identifier ("t" + juce::String (random.nextInt (5))));

        // Names come from p0 to p7, so repeats are common. setProperty replaces a repeat, so the
        // written tree still has unique names.
        for (int i = random.nextInt (6); --i >= 0;)
            tree.setProperty ("p" + juce::String (random.nextInt (8)), randomValue (randomValue, 0), nullptr);

        // Starting at depth 1, children are only added while depth is below 4, so trees have at
        // most four levels.
        if (depth < 4)
            for (int i = random.nextInt (4); --i >= 0;)
                tree.appendChild (self (self, depth + 1), nullptr);

        return tree;
    };

    for (int n = 0; n < 300; ++n)
    {
        const auto tree = randomTree (randomTree, 1);
        const auto bytes = payload::write (tree);
        juce::MemoryInputStream in (bytes, false);
        const auto viaJuce = juce::ValueTree::readFromStream (in);
        bool intact = false;
        const auto ours = payload::read (bytes.getData(), bytes.getSize(), &intact);

        ASSERT_TRUE (intact) << n;
        // The tree is checked against JUCE's reader and against the original, so the two readers
        // agree and match the source.
        ASSERT_TRUE (sameTree (ours, viaJuce)) << n;
        ASSERT_TRUE (sameTree (ours, tree)) << n;
    }
}

TEST (Payload, TruncationAtEveryByteKeepsWhatWasWhole)
{
    const auto tree = richTree();
    const auto bytes = payload::write (tree);
    // This is the UTF-8 length of "loadPlugin" plus its terminator, 11 bytes. Any cut shorter than
    // that cannot yield a type.
    const auto typeBytes = tree.getType().toString().getNumBytesAsUTF8() + 1;

    for (size_t size = 0; size < bytes.getSize(); ++size)
    {
        // intact starts true, so each cut read has to clear it itself.
        bool intact = true;
        const auto part = payload::read (bytes.getData(), size, &intact);
        EXPECT_FALSE (intact) << size;

        // Below the type's length the root is invalid. From there on, every cut must give a
        // leading part of the full tree.
        if (size < typeBytes)
            EXPECT_FALSE (part.isValid()) << size;
        else
            EXPECT_TRUE (isLeadingPartOf (part, tree)) << "cut at " << size;
    }
}

// One hostile input and what reading it should give: whether the root is valid, its property and
// child counts, and whether the read reports it intact.
struct Hostile
{
    const char* name;
    std::string bytes;
    bool valid;
    int properties;
    int children;
    bool intact;
};

std::vector<Hostile> hostilePayloads()
{
    const auto init = text ("init");
    std::string deepTrees, over;

    // Each level is a tree of type "a" with no properties and one child. The last level declares
    // no children, and the expected depth is capped at maxDepth.
    for (int i = 0; i < 100'000; ++i)
        deepTrees += text ("a") + count (0) + count (1);

    deepTrees += text ("a") + count (0) + count (0);

    // The innermost value is void. Each pass wraps the previous value in an array holding one
    // element.
    std::string deepArray = voidValue();

    for (int i = 0; i < 5'000; ++i)
    {
        const auto body = count (1) + deepArray;
        // The size counts the kind byte plus the body. The first pass gives a body of
        // "\x01\x01\x00" and so a value size of 4.
        deepArray = count ((long long) body.size() + 1) + '\x07' + body;
    }

    // These are distinct property names with void values, ten more than the per-tree limit. The
    // read should keep exactly the limit.
    for (int i = 0; i < payload::maxPropertiesPerTree + 10; ++i)
        over += text ("p" + std::to_string (i)) + voidValue();

    // The root declares ten more children than the name limit, and each child has a type of its
    // own. The expected count is maxNamesPerPayload - 1.
    std::string manyNames = init + count (0) + count (payload::maxNamesPerPayload + 10);

    for (int i = 0; i < payload::maxNamesPerPayload + 10; ++i)
        manyNames += text ("c" + std::to_string (i)) + count (0) + count (0);

    // The declared counts and sizes exceed the bytes present, so the reader keeps what was whole
    // and reports not intact. "count of minus zero" reads a sign byte with no body as zero and
    // stays intact. An unknown kind is skipped by its size. An undefined value is read as void.
    return {
        { "huge child count", init + count (0) + count (0x7fffffff), true, 0, 0, false },
        { "huge child count, one child", init + count (0) + count (0x7fffffff) + text ("c") + count (0) + count (0), true, 0, 1, false },
        { "huge property count", init + count (0x7fffffff) + text ("a") + voidValue(), true, 1, 0, false },
        { "huge string size", init + count (1) + text ("laneId") + count (0x7fffffff) + "\x05" "abc", true, 0, 0, false },
        { "huge binary size", init + count (1) + text ("laneId") + count (0x7fffffff) + "\x08" "abc", true, 0, 0, false },
        { "huge array count", init + count (1) + text ("sequence") + count (6) + '\x07' + count (0x7fffffff) + count (0), true, 0, 0, false },
        { "negative property count", init + count (-5) + count (0), true, 0, 0, false },
        { "negative child count", init + count (0) + count (-1), true, 0, 0, false },
        { "negative value size", init + count (1) + text ("a") + count (-3) + count (0), true, 0, 0, false },
        { "count head of 127 bytes", init + "\x7f" + std::string (8, '\xff'), true, 0, 0, false },
        { "count of minus zero", init + "\x80" + count (0), true, 0, 0, true },
        { "count above int range", init + "\x04" + std::string ("\xff\xff\xff\xff", 4) + count (0), true, 0, 0, false },
        { "deep trees", deepTrees, true, 0, 1, false },
        { "deep arrays", init + count (1) + text ("sequence") + deepArray + count (0), true, 0, 0, false },
        { "type without terminator", "init", false, 0, 0, false },
        { "invalid UTF-8 type", std::string ("in\xc3t", 4) + '\0' + count (0) + count (0), false, 0, 0, false },
        { "overlong UTF-8 name", init + count (1) + std::string ("a\xc0\xaf", 3) + '\0' + intValue (1) + count (0), true, 0, 0, false },
        { "surrogate in value", init + count (1) + text ("a") + count (5) + "\x05\xed\xa0\x80" + std::string (1, '\0') + count (0), true, 0, 0, false },
        { "UTF-8 cut by value end", init + count (1) + text ("a") + count (3) + "\x05\xf0\x9f" + count (0), true, 0, 0, false },
        { "empty property name", init + count (1) + std::string (1, '\0') + intValue (1) + count (0), true, 0, 0, false },
        { "int value too short", init + count (1) + text ("a") + count (2) + "\x01\x05" + count (0), true, 0, 0, false },
        { "unknown kind skipped", init + count (2) + text ("a") + count (3) + "\x2a\x01\x02" + text ("b") + count (1) + "\x02" + count (0), true, 2, 0, true },
        { "undefined read as void", init + count (1) + text ("a") + count (1) + "\x09" + count (0), true, 1, 0, true },
        { "property limit", init + count (payload::maxPropertiesPerTree + 10) + over + count (0), true, payload::maxPropertiesPerTree, 0, false },
        { "name limit", manyNames, true, 0, payload::maxNamesPerPayload - 1, false },
        { "empty child type", init + count (0) + count (2) + std::string (1, '\0') + text ("c") + count (0) + count (0), true, 0, 0, false },
    };
}

TEST (Payload, HostilePayloadsGiveWhatCouldBeRead)
{
    for (const auto& h : hostilePayloads())
    {
        SCOPED_TRACE (h.name);
        // Each row must finish within two seconds, so a count that is huge but not backed by bytes
        // cannot make the read loop or stall.
        const auto started = std::chrono::steady_clock::now();
        // intact starts as the opposite of the expected flag, so the read has to set it.
        bool intact = ! h.intact;
        const auto tree = read (h.bytes, &intact);

        EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::seconds (2));
        EXPECT_EQ (intact, h.intact);
        // ASSERT stops this row here, so the counts below are only checked on a valid tree.
        ASSERT_EQ (tree.isValid(), h.valid);

        if (! h.valid)
            continue;

        EXPECT_EQ (tree.getNumProperties(), h.properties);
        EXPECT_EQ (tree.getNumChildren(), h.children);
        EXPECT_LE (depthOf (tree), payload::maxDepth);
        // The fuzz check must report nothing for any hostile row whose root is valid.
        EXPECT_TRUE (vantrel::fuzz::checkPayload (reinterpret_cast<const uint8_t*> (h.bytes.data()), h.bytes.size()).isEmpty());
    }
}

TEST (Payload, NestingStopsAtTheDepthLimit)
{
    std::string nested;

    // Each level is a tree "a" with an int property "level" set to its index and one declared
    // child. The last declared child has no bytes behind it.
    for (int i = 0; i < payload::maxDepth + 5; ++i)
        nested += text ("a") + count (1) + text ("level") + intValue (i) + count (1);

    const auto tree = read (nested);
    // Levels beyond maxDepth are dropped, so the deepest tree kept holds index maxDepth - 1.
    EXPECT_EQ (depthOf (tree), payload::maxDepth);

    auto deepest = tree;
    while (deepest.getNumChildren() > 0)
        deepest = deepest.getChild (0);

    EXPECT_EQ ((int) deepest["level"], payload::maxDepth - 1);
}

TEST (Payload, DuplicateNamesReplaceInPlace)
{
    // The third property repeats "a", so the read must replace its value rather than add a new
    // property.
    const auto bytes = text ("init") + count (3) + text ("a") + intValue (1) + text ("b") + intValue (2) + text ("a") + intValue (3) + count (0);
    bool intact = false;
    const auto tree = read (bytes, &intact);

    EXPECT_TRUE (intact);
    // The replaced property stays at index 0, and the total drops from three declared to two.
    ASSERT_EQ (tree.getNumProperties(), 2);
    EXPECT_EQ (tree.getPropertyName (0).toString(), "a");
    EXPECT_EQ ((int) tree["a"], 3);
    EXPECT_EQ ((int) tree["b"], 2);
}

#if ! defined(__SANITIZE_ADDRESS__)
// JUCE's own reader reserves room for the declared child count before reading any child: in an
// address space of a gigabyte more than now, that allocation fails and it writes through null.
TEST (PayloadDeathTest, HostilePayloadsFitInASmallAddressSpace)
{
    // In threadsafe style the child runs the test from a fresh start of the binary, so the limit
    // set inside it does not affect the parent.
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    const auto limitAddressSpace = []
    {
        // The first field of statm is the process's total size in pages. The limit is that size
        // plus one gigabyte.
        std::ifstream statm ("/proc/self/statm");
        unsigned long long pages = 0;
        statm >> pages;
        const rlim_t limit = pages * (unsigned long long) sysconf (_SC_PAGESIZE) + (1ull << 30);
        const rlimit r { limit, limit };
        // If the limit cannot be set, the child exits with 3, which fails the expected exit code
        // instead of passing without a limit.
        return setrlimit (RLIMIT_AS, &r) == 0;
    };

    // Every hostile payload must be read under the limit without dying, and only then does the
    // child exit with 0.
    EXPECT_EXIT (
        {
            if (! limitAddressSpace())
                std::_Exit (3);

            for (const auto& h : hostilePayloads())
                read (h.bytes);

            std::_Exit (0);
        },
        ::testing::ExitedWithCode (0), "");
}
#endif
} // namespace
