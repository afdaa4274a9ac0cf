// Built into a binary of its own that names no module class, so the registry can only be
// filled by registrars that the object library linked in.

#include "effects/Registry.h"
#include "tests/effects/ModuleIdentities.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

namespace vnt::test
{
namespace
{
    // The modules whose source files exist, in the published order.
    std::vector<std::string_view> expectedTypes()
    {
        // Only modules whose class source file exists under the test source directory are
        // expected, kept in the order moduleIdentities() lists them.
        const std::filesystem::path dir = std::filesystem::path (VANTREL_TEST_SOURCE_DIR) / "effects";
        std::vector<std::string_view> types;
        for (const auto& m : moduleIdentities())
            if (std::filesystem::exists (dir / (std::string (m.className) + ".cpp")))
                types.push_back (m.typeId);
        return types;
    }

    TEST (Registry, HoldsEveryModuleFileInPublishedOrder)
    {
        const auto expected = expectedTypes();
        // An empty list would let an empty registry pass the comparison below.
        ASSERT_FALSE (expected.empty());

        std::vector<std::string_view> registered;
        // Each entry pairs a type id with its factory, in the order it was registered.
        for (const auto& entry : Registry::instance().entries())
            registered.push_back (entry.first);
        EXPECT_EQ (registered, expected);
    }

    TEST (Registry, FactoriesMakeFreshInstancesOfTheirType)
    {
        for (const auto& [typeId, factory] : Registry::instance().entries())
        {
            SCOPED_TRACE (typeId);
            auto a = factory();
            auto b = factory();
            ASSERT_NE (a, nullptr);
            ASSERT_NE (b, nullptr);
            // Two calls must give two distinct objects.
            EXPECT_NE (a.get(), b.get());
            // The instance's type() must match the key it was registered under.
            EXPECT_EQ (a->type(), typeId);

            // No state is shared between instances.
            a->setValue (0, a->params()[0].maxValue + 1.0f);
            EXPECT_EQ (b->values[0], b->params()[0].defaultValue);
        }
    }

    TEST (Registry, AddAppendsDuplicatesInOrder)
    {
        Registry registry;
        int made = 0;
        // The factory counts its calls and returns null, so no Module is needed to test add().
        auto factory = [&made] () -> std::unique_ptr<Module>
        {
            ++made;
            return nullptr;
        };
        registry.add ("vnt.same", factory);
        registry.add ("vnt.other", factory);
        // The second "vnt.same" is appended, not merged, which gives three entries.
        registry.add ("vnt.same", factory);

        ASSERT_EQ (registry.entries().size(), 3u);
        EXPECT_EQ (registry.entries()[0].first, "vnt.same");
        EXPECT_EQ (registry.entries()[1].first, "vnt.other");
        EXPECT_EQ (registry.entries()[2].first, "vnt.same");
        registry.entries()[2].second();
        // Calling only the third entry's factory counts exactly one call.
        EXPECT_EQ (made, 1);
    }

    TEST (Registry, DestroysItsEntriesLastFirst)
    {
        // Each factory captures a shared_ptr to a Marker, so a Marker dies only when the registry
        // drops that factory.
        struct Marker
        {
            std::vector<int>* destroyed;
            int id;
            ~Marker() { destroyed->push_back (id); }
        };
        std::vector<int> destroyed;
        {
            Registry registry;
            for (int id = 1; id <= 3; ++id)
            {
                auto marker = std::make_shared<Marker> (&destroyed, id);
                registry.add ("vnt.marker", [marker] () -> std::unique_ptr<Module> { return nullptr; });
            }
            // Nothing is destroyed while the registry lives, although each loop's local shared_ptr
            // is gone.
            EXPECT_TRUE (destroyed.empty());
        }
        // Entries are destroyed in the reverse of the order they were added.
        EXPECT_EQ (destroyed, (std::vector<int> { 3, 2, 1 }));
    }

    // The published totals over all 23 tables.
    TEST (Registry, AllTablesTogether)
    {
        const auto& entries = Registry::instance().entries();
        // The totals are checked only when every listed module has registered.
        if (entries.size() < moduleIdentities().size())
            GTEST_SKIP() << "only " << entries.size() << " of " << moduleIdentities().size() << " modules exist yet";

        std::map<ParamKind, int> kinds;
        int rows = 0, flagged = 0;
        std::size_t largest = 0;
        for (const auto& entry : entries)
        {
            // Each factory is called once to get a fresh instance whose parameter table is
            // tallied.
            const auto table = entry.second()->params();
            largest = std::max (largest, table.size());
            for (const auto& p : table)
            {
                ++rows;
                ++kinds[p.kind];
                // Counts the rows whose flag equals 1.
                flagged += p.flag == 1 ? 1 : 0;
            }
        }
        EXPECT_EQ (rows, 302);
        EXPECT_EQ (flagged, 116);
        EXPECT_EQ (largest, 59u);
        const std::map<ParamKind, int> published = {
            { ParamKind::Linear, 97 }, { ParamKind::Decibels, 41 }, { ParamKind::Frequency, 43 }, { ParamKind::Semitones, 3 },
            { ParamKind::Time, 21 },   { ParamKind::Beats, 13 },    { ParamKind::Choice, 84 },
        };
        EXPECT_EQ (kinds, published);
    }
} // namespace
} // namespace vnt::test
