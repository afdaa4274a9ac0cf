#include "protocol/Payload.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vantrel::payload
{
namespace
{
// Value kinds as juce::var writes them.
enum : uint8_t
{
    intMarker = 1,
    boolTrueMarker = 2,
    boolFalseMarker = 3,
    doubleMarker = 4,
    stringMarker = 5,
    int64Marker = 6,
    arrayMarker = 7,
    binaryMarker = 8
    // 9, undefined, is written but read back as void, like any other kind JUCE does not read.
};

// The shortest property is a one-character name, its terminator and an empty value; the
// shortest child a one-character type, its terminator and two zero counts.
constexpr size_t minPropertyBytes = 3;
constexpr size_t minChildBytes = 4;

// RFC 3629. juce::String walks multi-byte sequences without looking at their length, so text
// that is not well formed must never become a String.
bool isValidUtf8 (const uint8_t* text, size_t size)
{
    for (size_t i = 0; i < size;)
    {
        const auto lead = text[i];

        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        size_t extra = 0;
        uint8_t low = 0x80;
        uint8_t high = 0xbf;

        if (lead >= 0xc2 && lead <= 0xdf)
        {
            extra = 1;
        }
        else if (lead >= 0xe0 && lead <= 0xef)
        {
            extra = 2;
            if (lead == 0xe0) low = 0xa0; // overlong
            if (lead == 0xed) high = 0x9f; // surrogates
        }
        else if (lead >= 0xf0 && lead <= 0xf4)
        {
            extra = 3;
            if (lead == 0xf0) low = 0x90; // overlong
            if (lead == 0xf4) high = 0x8f; // above U+10FFFF
        }
        else
        {
            return false;
        }

        if (size - i <= extra || text[i + 1] < low || text[i + 1] > high)
            return false;

        for (size_t k = 2; k <= extra; ++k)
            if ((text[i + k] & 0xc0) != 0x80)
                return false;

        i += extra + 1;
    }

    return true;
}

class Reader
{
public:
    Reader (const void* data, size_t size)
        : pos (static_cast<const uint8_t*> (data)), end (pos + size)
    {
    }

    bool isDamaged() const noexcept { return damaged; }

    juce::ValueTree readTree (int depth)
    {
        juce::String type;

        if (depth > maxDepth || ! readText (type) || type.isEmpty())
        {
            fail();
            return {};
        }

        juce::ValueTree tree { juce::Identifier (type) };
        size_t numProperties = 0;

        if (! readCount (numProperties))
            return tree;

        // A repeated name replaces the earlier value in place. This is done here rather than by
        // the tree, which compares the two values first, and JUCE compares two empty binary
        // blocks by passing null to memcmp.
        std::vector<std::pair<juce::Identifier, juce::var>> properties;
        const auto addProperties = [&tree, &properties]
        {
            for (auto& [name, value] : properties)
                tree.setProperty (name, std::move (value), nullptr);
        };

        for (size_t i = 0; i < numProperties; ++i)
        {
            juce::String name;
            juce::var value;

            // A count beyond what the bytes left can hold ends here, never in an allocation.
            if (i == (size_t) maxPropertiesPerTree || left() < minPropertyBytes
                || ! readText (name) || name.isEmpty())
            {
                fail();
                addProperties();
                return tree;
            }

            if (! readValue (value, depth))
            {
                addProperties();
                return tree;
            }

            const juce::Identifier id (name);
            const auto same = std::find_if (properties.begin(), properties.end(), [&id] (const auto& p) { return p.first == id; });

            if (same != properties.end())
                same->second = std::move (value);
            else
                properties.emplace_back (id, std::move (value));
        }

        addProperties();

        size_t numChildren = 0;

        if (! readCount (numChildren))
            return tree;

        for (size_t i = 0; i < numChildren; ++i)
        {
            if (left() < minChildBytes)
            {
                fail();
                return tree;
            }

            auto child = readTree (depth + 1);

            if (child.isValid())
                tree.appendChild (child, nullptr);

            if (damaged)
                return tree;
        }

        return tree;
    }

private:
    const uint8_t* pos;
    const uint8_t* end;
    bool damaged = false;
    std::unordered_set<std::string_view> names; // views into the payload

    size_t left() const noexcept { return (size_t) (end - pos); }

    bool fail() noexcept
    {
        damaged = true;
        return false;
    }

    // OutputStream::writeCompressedInt: a byte holding the sign bit and the number of bytes
    // that follow (at most 4), then the magnitude, little-endian. Counts and sizes are never
    // negative.
    bool readCount (size_t& count)
    {
        if (left() < 1)
            return fail();

        const auto head = *pos++;
        const auto numBytes = (size_t) (head & 0x7f);

        if (numBytes > 4 || left() < numBytes)
            return fail();

        uint32_t magnitude = 0;

        for (size_t i = 0; i < numBytes; ++i)
            magnitude |= (uint32_t) pos[i] << (8 * i);

        pos += numBytes;

        if (magnitude > (uint32_t) std::numeric_limits<int>::max() || ((head & 0x80) != 0 && magnitude != 0))
            return fail();

        count = magnitude;
        return true;
    }

    // A zero-terminated UTF-8 string: type and property names.
    bool readText (juce::String& text)
    {
        if (left() < 1)
            return fail();

        const auto* terminator = static_cast<const uint8_t*> (std::memchr (pos, 0, left()));

        if (terminator == nullptr)
            return fail();

        const auto size = (size_t) (terminator - pos);
        const std::string_view bytes (reinterpret_cast<const char*> (pos), size);

        if (names.insert (bytes).second && names.size() > (size_t) maxNamesPerPayload)
            return fail();

        if (! makeString (pos, size, text))
            return fail();

        pos = terminator + 1;
        return true;
    }

    static bool makeString (const uint8_t* bytes, size_t size, juce::String& text)
    {
        if (size > (size_t) std::numeric_limits<int>::max() || ! isValidUtf8 (bytes, size))
            return false;

        text = size == 0 ? juce::String() : juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes), (int) size);
        return true;
    }

    // var::writeToStream: the size of what follows as a count, then a kind marker and the
    // value's bytes. Size 0 is a void var. The value is read inside its own size; any other
    // kind is skipped and read as void, as JUCE does.
    bool readValue (juce::var& value, int depth)
    {
        size_t size = 0;

        if (! readCount (size))
            return false;

        if (size == 0)
        {
            value = juce::var();
            return true;
        }

        if (size > left())
            return fail();

        const auto* body = pos + 1;
        const auto bodySize = size - 1;
        const auto* next = pos + size;

        switch (*pos)
        {
            case intMarker:
                if (bodySize < 4)
                    return fail();
                value = (int) juce::ByteOrder::littleEndianInt (body);
                break;

            case int64Marker:
                if (bodySize < 8)
                    return fail();
                value = (juce::int64) juce::ByteOrder::littleEndianInt64 (body);
                break;

            case doubleMarker:
            {
                if (bodySize < 8)
                    return fail();
                const auto bits = juce::ByteOrder::littleEndianInt64 (body);
                double number = 0;
                std::memcpy (&number, &bits, sizeof (number));
                value = number;
                break;
            }

            case boolTrueMarker:
                value = true;
                break;

            case boolFalseMarker:
                value = false;
                break;

            case stringMarker:
            {
                // Written with its terminator; the text ends at the first zero byte.
                const auto* terminator = static_cast<const uint8_t*> (std::memchr (body, 0, bodySize));
                juce::String text;

                if (! makeString (body, terminator != nullptr ? (size_t) (terminator - body) : bodySize, text))
                    return fail();

                value = text;
                break;
            }

            case binaryMarker:
                value = juce::var (body, bodySize);
                break;

            case arrayMarker:
            {
                const auto* outerEnd = end;
                pos = body;
                end = next;
                const auto ok = readArray (value, depth + 1);
                end = outerEnd;

                if (! ok)
                    return false;

                break;
            }

            default:
                value = juce::var();
                break;
        }

        pos = next;
        return true;
    }

    // An element count, then the elements, all inside the array value's size.
    bool readArray (juce::var& value, int depth)
    {
        size_t count = 0;

        if (depth > maxDepth || ! readCount (count))
            return fail();

        juce::Array<juce::var> items;

        for (size_t i = 0; i < count; ++i)
        {
            juce::var item;

            if (left() < 1)
                return fail();

            if (! readValue (item, depth))
                return false;

            items.add (std::move (item));
        }

        value = juce::var (std::move (items));
        return true;
    }
};
} // namespace

juce::ValueTree read (const void* data, size_t numBytes, bool* intact)
{
    Reader reader (data, data != nullptr ? numBytes : 0);
    auto tree = reader.readTree (1);

    if (intact != nullptr)
        *intact = ! reader.isDamaged();

    return tree;
}

juce::MemoryBlock write (const juce::ValueTree& tree)
{
    juce::MemoryBlock block;

    {
        juce::MemoryOutputStream out (block, false);
        tree.writeToStream (out);
    }

    return block;
}
} // namespace vantrel::payload
