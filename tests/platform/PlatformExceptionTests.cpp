/*
 * Tests that callCatchingObjCExceptions runs a callable and turns platform exceptions into text
 * while letting every other exception through. A normal return gives an empty string. A
 * PlatformException or a subclass gives "name: reason", with "NSException" for a missing name and
 * nothing for a missing reason. Any other PlatformThrownObject gives a fixed generic description.
 */
#include "host/NativeMac.h"
#include "platform/PlatformException.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace
{
using vantrel::platform::PlatformException;
using vantrel::platform::PlatformThrownObject;

// A subclass defined outside the platform layer; its name and reason must be reported exactly as
// the base class's are.
struct PluginDefinedException : PlatformException
{
    PluginDefinedException() : PlatformException ("PluginDefinedException", "derived kind") {}
};

// A thrown platform object that is not a PlatformException, so it has no name or reason to report.
struct PluginDefinedObject : PlatformThrownObject
{
};

TEST (CallCatchingObjCExceptions, DescribesPlatformExceptions)
{
    // Every case goes through the same call; an empty expected string means the call returned
    // normally, so "" doubles as the no-exception answer.
    const struct
    {
        const char* label;
        std::function<void()> work;
        std::string expected;
    } cases[] = {
        { "returns normally", [] {}, "" },
        { "name and reason",
          [] { throw PlatformException ("NSInvalidArgumentException", "-[NSObject foo]: unrecognized selector"); },
          "NSInvalidArgumentException: -[NSObject foo]: unrecognized selector" },
        { "missing reason", [] { throw PlatformException ("NSRangeException", std::nullopt); }, "NSRangeException: " },
        { "missing name", [] { throw PlatformException (std::nullopt, "index 3 beyond bounds"); },
          "NSException: index 3 beyond bounds" },
        { "both missing", [] { throw PlatformException (std::nullopt, std::nullopt); }, "NSException: " },
        { "empty name is not a missing one", [] { throw PlatformException ("", "why"); }, ": why" },
        { "UTF-8 kept", [] { throw PlatformException ("\xC3\x9C" "bel", "r\xC3\xA9" "ason \xE2\x9C\x93"); },
          "\xC3\x9C" "bel: r\xC3\xA9" "ason \xE2\x9C\x93" },
        { "subclass", [] { throw PluginDefinedException(); }, "PluginDefinedException: derived kind" },
        { "other thrown object", [] { throw PlatformThrownObject(); }, "Objective-C exception" },
        { "other thrown object of a subclass", [] { throw PluginDefinedObject(); }, "Objective-C exception" },
    };
    // The label is streamed into the failure message so a mismatch names its case.
    for (const auto& c : cases)
        EXPECT_EQ (callCatchingObjCExceptions (c.work), c.expected) << c.label;
}

TEST (CallCatchingObjCExceptions, LetsEveryOtherExceptionThrough)
{
    // The bare rethrow keeps the original object, so EXPECT_THROW checks its type after the inner
    // check has compared its message.
    EXPECT_THROW (
        try { callCatchingObjCExceptions ([] { throw std::runtime_error ("plugin failed"); }); }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ (e.what(), "plugin failed");
            throw;
        },
        std::runtime_error);
    EXPECT_THROW (callCatchingObjCExceptions ([] { throw 42; }), int);
    EXPECT_THROW (callCatchingObjCExceptions ([] { throw std::bad_alloc(); }), std::bad_alloc);
    // Invoking an empty std::function throws std::bad_function_call, and that exception too must
    // pass through unchanged.
    EXPECT_THROW (callCatchingObjCExceptions (std::function<void()>()), std::bad_function_call);
}

// A handler for standard exceptions around the call must not see platform exceptions, and the
// other way round: the two families stay apart.
TEST (CallCatchingObjCExceptions, PlatformExceptionsAreNoStandardExceptions)
{
    bool caughtAsStandard = false;
    try
    {
        throw PlatformException ("N", "R");
    }
    catch (const std::exception&)
    {
        caughtAsStandard = true;
    }
    catch (const PlatformException&)
    {
    }
    // If PlatformException derived from std::exception, the first handler would take it and this
    // flag would be set.
    EXPECT_FALSE (caughtAsStandard);
}
} // namespace
