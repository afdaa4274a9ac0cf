#pragma once

#include <juce_core/juce_core.h>

#include <elf.h>
#include <sys/utsname.h>

#include <cstdint>
#include <cstring>

namespace vantrel::platform
{
/** The shared object inside a VST3 bundle that the host loads on this machine. */
inline juce::File vst3SharedObject (const juce::File& bundle)
{
    utsname machine {};
    if (uname (&machine) != 0)
        return {};
    return bundle.getChildFile ("Contents")
        .getChildFile (juce::String (machine.machine) + "-linux")
        .getChildFile (bundle.getFileNameWithoutExtension() + ".so");
}

/** False when the file is a 64-bit ELF object whose headers or loadable segments reach past its
    end. The dynamic loader maps such a file and then faults (SIGBUS) on the missing pages
    instead of failing, so a plugin binary cut short must never reach it. Anything else (no file,
    no ELF, another class) is left to the loader, which refuses it cleanly. */
inline bool isWholeSharedObject (const juce::File& file)
{
    juce::FileInputStream in (file);
    if (in.failedToOpen())
        return true;

    const auto size = static_cast<std::uint64_t> (in.getTotalLength());
    Elf64_Ehdr header {};
    if (in.read (&header, sizeof (header)) != static_cast<int> (sizeof (header)))
        return true;
    if (std::memcmp (header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return true;

    if (header.e_phentsize != sizeof (Elf64_Phdr))
        return false;
    const auto tableEnd = header.e_phoff + std::uint64_t { header.e_phnum } * sizeof (Elf64_Phdr);
    if (header.e_phoff > size || tableEnd > size || ! in.setPosition (static_cast<juce::int64> (header.e_phoff)))
        return false;

    for (int i = 0; i < header.e_phnum; ++i)
    {
        Elf64_Phdr segment {};
        if (in.read (&segment, sizeof (segment)) != static_cast<int> (sizeof (segment)))
            return false;
        if (segment.p_type == PT_LOAD && (segment.p_offset > size || segment.p_filesz > size - segment.p_offset))
            return false;
    }
    return true;
}

/** Whether the binary behind a plugin description can be handed to its format's loader without
    endangering the process. */
inline bool pluginBinaryIsWhole (const juce::String& formatName, const juce::String& fileOrIdentifier)
{
    if (formatName != "VST3" || ! juce::File::isAbsolutePath (fileOrIdentifier))
        return true;
    return isWholeSharedObject (vst3SharedObject (juce::File (fileOrIdentifier)));
}
} // namespace vantrel::platform
