/*
 * Holds a fixed table describing each of the 23 effect modules, independent of the code under
 * test. Each entry gives a module's names, category, CPU class, whether its latency, tail and
 * asset accessors keep the base answer or compute their own, and its row count. moduleIdentities
 * returns the whole table in order, and findIdentity picks one entry by type id. Both point into
 * the same static array, so their results stay valid for the program's lifetime.
 */
#include "tests/effects/ModuleIdentities.h"

#include <algorithm>

namespace vnt::test
{
namespace
{
    using enum Answer;

    // Entries follow the field order of ModuleIdentity, so each column is read by position. Trim
    // alone sets the trailing takesParamSignals flag; every other entry leaves it at the default
    // false.
    constexpr ModuleIdentity identities[] = {
        { "BandIsolator", "vnt.isolator", "VNT Band Isolator", 0, 0, Base, Base, Base, 14 },
        { "Brake", "vnt.brake", "VNT Brake", 2, 0, Base, Own, Base, 13 },
        { "Chorus", "vnt.chorus", "VNT Chorus", 6, std::nullopt, Base, Own, Base, 13 },
        { "Comb", "vnt.comb", "VNT Comb", 0, 0, Base, Own, Base, 4 },
        { "Compressor", "vnt.compressor", "VNT Compressor", 1, 0, Base, Base, Base, 12 },
        { "Contour", "vnt.contour", "VNT Contour", 1, 0, Base, Base, Base, 18 },
        { "Convolver", "vnt.convolver", "VNT Convolver", 3, std::nullopt, Base, Own, Own, 12 },
        { "Crush", "vnt.crush", "VNT Crush", 5, 0, Base, Base, Base, 7 },
        { "Drive", "vnt.drive", "VNT Drive", 5, 1, Own, Base, Base, 10 },
        { "Echo", "vnt.echo", "VNT Echo", 2, std::nullopt, Base, Own, Base, 24 },
        { "Filter", "vnt.filter", "VNT Filter", 0, std::nullopt, Own, Base, Base, 19 },
        { "Flanger", "vnt.flanger", "VNT Flanger", 6, 1, Base, Own, Base, 15 },
        { "FreqShifter", "vnt.freqshift", "VNT Frequency Shifter", 4, 0, Base, Base, Base, 4 },
        { "Gate", "vnt.gate", "VNT Gate", 1, 0, Own, Base, Base, 7 },
        { "Limiter", "vnt.limiter", "VNT Limiter", 1, std::nullopt, Own, Base, Base, 9 },
        { "Phaser", "vnt.phaser", "VNT Phaser", 6, 1, Base, Base, Base, 12 },
        { "Pitch", "vnt.pitch", "VNT Pitch", 4, std::nullopt, Base, Own, Base, 8 },
        { "Punch", "vnt.punch", "VNT Punch", 1, 0, Base, Base, Base, 4 },
        { "Reverb", "vnt.reverb", "VNT Reverb", 3, 1, Base, Own, Base, 15 },
        { "Reverse", "vnt.reverse", "VNT Reverse", 2, 0, Base, Own, Base, 14 },
        { "Stereo", "vnt.stereo", "VNT Stereo", 3, 0, Base, Own, Base, 7 },
        { "ToneEq", "vnt.toneeq", "VNT Tone EQ", 0, 1, Base, Base, Base, 59 },
        { "Trim", "vnt.trim", "VNT Trim", 7, 0, Base, Base, Base, 2, true },
    };
} // namespace

// The array converts to a span over all its entries without copying them.
std::span<const ModuleIdentity> moduleIdentities()
{
    return identities;
}

const ModuleIdentity* findIdentity (std::string_view typeId)
{
    // A linear scan that compares string contents; if two entries shared a type id, the first one
    // would win.
    const auto it = std::find_if (std::begin (identities), std::end (identities),
                                  [typeId] (const ModuleIdentity& m) { return m.typeId == typeId; });
    return it == std::end (identities) ? nullptr : it;
}
} // namespace vnt::test
