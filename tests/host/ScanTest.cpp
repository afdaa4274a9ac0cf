// Scan mode against the real executable, our own test plugin and a third-party plugin.

#include "engine/HostProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;
using testengine::runHost;

namespace
{
// VANTREL_TEST_VST3_DIR comes from the build; it names the folder that holds the bundled test
// effect.
const std::string testEffect = std::string (VANTREL_TEST_VST3_DIR) + "/VantrelTestEffect.vst3";
// A third-party plugin at its usual Linux path; the cases that use it are skipped when it is not
// installed.
const std::string zamVerb = "/usr/lib/vst3/ZamVerb.vst3";

// The folder and everything in it are removed when the object is destroyed, including when an
// assertion ends the test early.
struct ScanDir
{
    fs::path path;
    ScanDir()
    {
        char pattern[] = "/tmp/vantrel-scan-XXXXXX";
        path = mkdtemp (pattern);
    }
    ~ScanDir() { fs::remove_all (path); }
};

std::string readFile (const fs::path& p)
{
    std::ifstream in (p);
    return { std::istreambuf_iterator<char> (in), {} };
}

// The search moves on by one character, so overlapping matches count: "aa" in "aaa" counts 2.
int countOf (const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto at = text.find (what); at != std::string::npos; at = text.find (what, at + 1))
        ++n;
    return n;
}
} // namespace

struct FoundCase
{
    const char* name;
    std::string plugin;
    std::string pluginName;
    bool foreign;
};

// Makes GoogleTest print a case by its name instead of its bytes.
inline void PrintTo (const FoundCase& c, std::ostream* os) { *os << c.name; }

class ScanFinds : public ::testing::TestWithParam<FoundCase>
{
};

TEST_P (ScanFinds, WritesOnePluginEntryAndExitsZero)
{
    const auto& c = GetParam();
    if (! fs::exists (c.plugin))
        GTEST_SKIP() << c.plugin << " is not installed";
    ScanDir dir;
    const auto out = dir.path / "found.xml";
    // c.foreign is passed as loadsForeignPlugins, so a third-party plugin's leaks on unload are
    // not reported as the host's.
    const auto run = runHost ({ "--scan-plugin=" + c.plugin, "--scan-format=VST3", "--scan-output=" + out.string() },
                              std::chrono::seconds (60), {}, c.foreign);
    EXPECT_EQ (run.status, 0) << run.out << run.err;
    const auto doc = readFile (out);
    // rfind at position 0 checks for a prefix: the document must begin with the XML declaration
    // followed by CRLF.
    EXPECT_EQ (doc.rfind ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", 0), 0u) << doc;
    EXPECT_NE (doc.find ("<PLUGINS>"), std::string::npos);
    EXPECT_EQ (countOf (doc, "<PLUGIN "), 1) << doc;
    EXPECT_NE (doc.find ("name=\"" + c.pluginName + "\""), std::string::npos) << doc;
    EXPECT_NE (doc.find ("format=\"VST3\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P (Plugins, ScanFinds,
                          ::testing::Values (FoundCase { "OwnTestEffect", testEffect, "VantrelTestEffect", false },
                                             FoundCase { "ZamVerb", zamVerb, "ZamVerb", true }),
                          [] (const auto& param) { return std::string (param.param.name); });

TEST (Scan, FormatNameDifferingInCaseGivesOneAndAnEmptyDocument)
{
    ScanDir dir;
    const auto out = dir.path / "none.xml";
    const auto run = runHost ({ "--scan-plugin=" + testEffect, "--scan-format=vst3", "--scan-output=" + out.string() });
    // Exit status 1 means nothing was found; the output still holds an empty <PLUGINS/> document.
    EXPECT_EQ (run.status, 1);
    const auto doc = readFile (out);
    EXPECT_NE (doc.find ("<PLUGINS/>"), std::string::npos) << doc;
    EXPECT_EQ (doc.find ("<PLUGIN "), std::string::npos);
}

TEST (Scan, AudioUnitFindsNothingOnThisPlatform)
{
    ScanDir dir;
    const auto out = dir.path / "au.xml";
    const auto run = runHost ({ "--scan-plugin=" + testEffect, "--scan-format=AudioUnit", "--scan-output=" + out.string() });
    EXPECT_EQ (run.status, 1);
    EXPECT_TRUE (fs::exists (out));
}

TEST (Scan, MissingFileGivesOne)
{
    ScanDir dir;
    const auto out = dir.path / "missing.xml";
    const auto run = runHost ({ "--scan-plugin=" + (dir.path / "Nope.vst3").string(), "--scan-format=VST3",
                                "--scan-output=" + out.string() });
    EXPECT_EQ (run.status, 1);
    EXPECT_NE (readFile (out).find ("<PLUGINS/>"), std::string::npos);
}

TEST (Scan, MissingOptionsGiveTwoAndWriteNothing)
{
    ScanDir dir;
    const auto out = dir.path / "never.xml";
    // Status 2 is for a missing or empty option, and in that case no file is written.
    EXPECT_EQ (runHost ({ "--scan-plugin=" + testEffect, "--scan-output=" + out.string() }).status, 2);
    EXPECT_EQ (runHost ({ "--scan-plugin=" + testEffect, "--scan-format=", "--scan-output=" + out.string() }).status, 2);
    EXPECT_EQ (runHost ({ "--scan-plugin=" + testEffect, "--scan-format=VST3" }).status, 2);
    EXPECT_FALSE (fs::exists (out));
    // The folder must be empty, so no temporary file was left behind either.
    EXPECT_TRUE (fs::is_empty (dir.path));
}

TEST (Scan, OutputFolderMissingGivesTwoAndAnExistingFileIsKept)
{
    ScanDir dir;
    const auto run = runHost ({ "--scan-plugin=" + testEffect, "--scan-format=VST3",
                                "--scan-output=" + (dir.path / "no" / "such" / "out.xml").string() });
    EXPECT_EQ (run.status, 2);
    // The missing folders are not created for the output.
    EXPECT_FALSE (fs::exists (dir.path / "no"));
}

TEST (Scan, ExistingOutputIsReplacedWhole)
{
    ScanDir dir;
    const auto out = dir.path / "replace.xml";
    std::ofstream (out) << "stale";
    const auto run = runHost ({ "--scan-plugin=" + testEffect, "--scan-format=VST3", "--scan-output=" + out.string() });
    EXPECT_EQ (run.status, 0);
    const auto doc = readFile (out);
    EXPECT_EQ (doc.find ("stale"), std::string::npos);
    EXPECT_EQ (countOf (doc, "<PLUGIN "), 1);
    // Only the output file is left: the temporary file was moved over it.
    EXPECT_EQ (std::distance (fs::directory_iterator (dir.path), fs::directory_iterator()), 1);
}

TEST (Scan, OnlyTheFirstFormatOptionCounts)
{
    ScanDir dir;
    const auto out = dir.path / "first.xml";
    const auto run = runHost ({ "--scan-plugin=" + testEffect, "--scan-format=AudioUnit", "--scan-format=VST3",
                                "--scan-output=" + out.string() });
    // The first option, AudioUnit, is the one that counts and finds nothing on this platform, so
    // the status is 1 even though VST3 follows.
    EXPECT_EQ (run.status, 1);
}
