#include "inspect/Inspect.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "package/WantedType.h"
#include "platform/cfile.h"
#include "platform/utf.h"
#include "update/DeviceInfo.h"

namespace inspect {
namespace {

using package::SectionEntry;
using package::WalkOutcome;

std::string Hex(unsigned long value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*lX", digits, value);
    return text;
}

std::string Type(WORD type) { return Hex(type, 4); }

std::string Utf8(const std::u16string& text) { return platform::ToUtf8(text); }

std::string SectionName(const Report& report, size_t index) {
    return "section " + std::to_string(index) + " (at " +
           std::to_string(report.sections[index].headerOffset) + ")";
}

// Why the chain cannot be read to its end, in one line; "" when it can.
std::string BrokenReason(const Report& report) {
    const auto offsetAfterLast = [&]() -> unsigned long long {
        if (report.sections.empty()) return 0;
        const SectionEntry& last = report.sections.back();
        return static_cast<unsigned long long>(last.bodyOffset) + last.header.bodyLength;
    };
    switch (report.end) {
        case WalkOutcome::ShortHeader:
            return "the package ends inside a section header (" +
                   std::to_string(report.size - offsetAfterLast()) + " bytes at " +
                   std::to_string(offsetAfterLast()) + ", a header has 28)";
        case WalkOutcome::LengthWraps:
            return SectionName(report, report.sections.size() - 1) + ": body length " +
                   std::to_string(report.sections.back().header.bodyLength) +
                   " runs past 4 GiB";
        case WalkOutcome::SeekError:
        case WalkOutcome::ReadError:
            return Utf8(package::Describe(report.end));
        default:
            break;
    }
    for (size_t i = 0; i < report.sections.size(); ++i) {
        const SectionEntry& s = report.sections[i];
        if (!s.bodyInFile) {
            return SectionName(report, i) + ": body of " + std::to_string(s.header.bodyLength) +
                   " bytes runs past the end of the file (" + std::to_string(report.size) +
                   " bytes)";
        }
        if (!package::RegionFits(s.header)) {
            return SectionName(report, i) + ": " + std::to_string(s.header.bodyLength) +
                   " bytes at " + Hex(s.header.startAddress, 8) +
                   " run past the end of the 32-bit address space";
        }
    }
    return {};
}

// The updater's own walk for the controller's type, on the file the listing
// was read from.
Choice Choose(const Report& report, CFile& file, const Controller& controller) {
    Choice choice;
    choice.controller = controller;
    const WORD wanted = controller.WantedType();
    choice.walk = package::FindSection(file, wanted);
    const package::WalkResult& walk = choice.walk;
    // Outcomes that name the section of the type, found or refused.
    const bool named = walk.outcome == WalkOutcome::Found ||
                       walk.outcome == WalkOutcome::BodyBeyondFile ||
                       walk.outcome == WalkOutcome::RegionWraps;
    for (size_t i = 0; i < report.sections.size(); ++i) {
        if (named && report.sections[i].headerOffset == walk.headerOffset) choice.section = i;
    }
    if (named && !choice.section) {
        choice.reason = "none: the file changed while it was read";
        return choice;
    }
    switch (walk.outcome) {
        case WalkOutcome::Found: {
            const std::string name = SectionName(report, *choice.section);
            if (walk.header.bodyLength == 0) {
                choice.reason = name + " is chosen, but its body is empty: " +
                                (controller.appMode
                                     ? "the update stops after the confirmation"
                                     : "the update ends after the confirmation without writing");
            } else {
                choice.reason = name + " is chosen: " +
                                std::to_string(walk.header.bodyLength) + " bytes, version " +
                                Utf8(package::VersionText(walk.header));
            }
            break;
        }
        case WalkOutcome::BodyBeyondFile:
            choice.reason = "none: " + SectionName(report, *choice.section) +
                            " has the type, but its body runs past the end of the file";
            choice.section.reset();
            break;
        case WalkOutcome::RegionWraps:
            choice.reason = "none: " + SectionName(report, *choice.section) +
                            " has the type, but its region runs past the end of the 32-bit "
                            "address space";
            choice.section.reset();
            break;
        case WalkOutcome::NoSection:
            choice.reason = "none: no section has type " + Type(wanted);
            break;
        case WalkOutcome::ShortHeader:
            choice.reason = "none: the chain ends inside a section header before a section of type " +
                            Type(wanted);
            break;
        case WalkOutcome::LengthWraps:
            choice.reason = "none: a section length runs past 4 GiB before a section of type " +
                            Type(wanted);
            break;
        default:
            choice.reason = "none: " + Utf8(package::Describe(walk.outcome));
            break;
    }
    return choice;
}

}  // namespace

WORD Controller::WantedType() const {
    // The updater's own rule. An application-mode controller asked about
    // here is one that no boot-mode read of this session describes.
    if (appMode) return package::WantedDeviceType(false, std::nullopt);
    return package::WantedDeviceType(true, package::BootModeRead{reportedType, {}});
}

Report Inspect(const std::string& path, const std::optional<Controller>& controller) {
    Report report;
    report.file = path;
    CFile file;
    const std::u16string wide = platform::FromUtf8(path);
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::u8path(path), ec) ||
        !file.Open(wide.c_str(), CFile::modeRead)) {
        report.broken = "cannot be opened";
        return report;
    }
    report.opened = true;
    const ULONGLONG size = file.GetLength();
    report.size = size == CFile::kError ? 0 : size;
    report.end = package::WalkSections(file, [&](const SectionEntry& entry) {
        report.sections.push_back(entry);
        return false;
    });
    report.broken = BrokenReason(report);
    if (controller) report.choice = Choose(report, file, *controller);
    file.Close();
    return report;
}

std::string Serves(const Report& report, size_t index) {
    const WORD type = report.sections[index].header.deviceType;
    for (size_t i = 0; i < index; ++i) {
        if (report.sections[i].header.deviceType == type) {
            return "none: section " + std::to_string(i) + " has the same type";
        }
    }
    if (MapDeviceType(type) != type) {
        return "none: type " + Type(type) + " controllers take type " + Type(MapDeviceType(type));
    }
    if (type == 0) return "application mode";
    if (type == kDeviceTypeMain) {
        return "boot mode, types " + Type(type) + ", " + Type(0x2003) + ", " + Type(0x2006);
    }
    return "boot mode, type " + Type(type);
}

namespace {

std::string ControllerText(const Controller& c) {
    if (c.appMode) return "application mode (looks for type " + Type(c.WantedType()) + ")";
    std::string text = "boot mode, type " + Type(c.reportedType);
    if (c.WantedType() != c.reportedType) text += " (looks for type " + Type(c.WantedType()) + ")";
    return text;
}

std::string JsonString(const std::string& utf8) {
    // Through UTF-16 and back: invalid UTF-8 in a file name becomes U+FFFD,
    // so the output is always valid JSON.
    const std::string text = platform::ToUtf8(platform::FromUtf8(utf8));
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::optional<unsigned long> ParseNumber(const std::string& text) {
    int base = 10;
    std::string_view digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return {};
    return value;
}

constexpr const char* kUsage =
    "usage: zentiq-package [--json] [--type N | --mode app] FILE.dat";

}  // namespace

void PrintTable(const Report& report, std::ostream& out) {
    out << report.file << ": " << report.size << " bytes, " << report.sections.size()
        << (report.sections.size() == 1 ? " section" : " sections") << "\n";
    if (!report.sections.empty()) {
        std::vector<std::vector<std::string>> rows = {
            {"#", "offset", "type", "serves", "version", "address", "length", "body"}};
        for (size_t i = 0; i < report.sections.size(); ++i) {
            const SectionEntry& s = report.sections[i];
            rows.push_back({std::to_string(i), std::to_string(s.headerOffset),
                            Type(s.header.deviceType), Serves(report, i),
                            Utf8(package::VersionText(s.header)), Hex(s.header.startAddress, 8),
                            std::to_string(s.header.bodyLength),
                            s.bodyInFile ? "in file" : "CUT SHORT"});
        }
        std::vector<size_t> widths(rows[0].size(), 0);
        for (const auto& row : rows) {
            for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
        }
        // Numbers right-aligned, words left-aligned; the last column unpadded.
        const bool right[] = {true, true, false, false, false, false, true, false};
        for (const auto& row : rows) {
            std::string line;
            for (size_t c = 0; c < row.size(); ++c) {
                const std::string pad(widths[c] - row[c].size(), ' ');
                if (c) line += "  ";
                if (right[c]) {
                    line += pad + row[c];
                } else {
                    line += row[c];
                    if (c + 1 < row.size()) line += pad;
                }
            }
            out << line << "\n";
        }
    }
    if (report.choice) {
        out << "controller: " << ControllerText(report.choice->controller) << "\n"
            << "choice: " << report.choice->reason << "\n";
    }
}

void PrintJson(const Report& report, std::ostream& out) {
    out << "{\n  \"file\": " << JsonString(report.file) << ",\n  \"size\": " << report.size
        << ",\n  \"sections\": [";
    for (size_t i = 0; i < report.sections.size(); ++i) {
        const SectionEntry& s = report.sections[i];
        out << (i ? ",\n" : "\n") << "    {\"index\": " << i << ", \"offset\": " << s.headerOffset
            << ", \"device_type\": " << s.header.deviceType
            << ", \"serves\": " << JsonString(Serves(report, i))
            << ", \"version\": " << JsonString(Utf8(package::VersionText(s.header)))
            << ", \"version_word\": " << VersionWord(s.header)
            << ", \"address\": " << s.header.startAddress << ", \"length\": " << s.header.bodyLength
            << ", \"body_offset\": " << s.bodyOffset
            << ", \"body_in_file\": " << (s.bodyInFile ? "true" : "false")
            << ", \"region_fits\": " << (package::RegionFits(s.header) ? "true" : "false") << "}";
    }
    out << (report.sections.empty() ? "],\n" : "\n  ],\n");
    out << "  \"broken\": " << (report.broken.empty() ? "null" : JsonString(report.broken));
    if (report.choice) {
        const Choice& c = *report.choice;
        out << ",\n  \"choice\": {\"mode\": " << (c.controller.appMode ? "\"app\"" : "\"boot\"")
            << ", \"device_type\": " << c.controller.WantedType() << ", \"section\": "
            << (c.section ? std::to_string(*c.section) : std::string("null"))
            << ", \"reason\": " << JsonString(c.reason) << "}";
    }
    out << "\n}\n";
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    bool json = false;
    std::optional<Controller> controller;
    std::optional<std::string> path;
    const auto usage = [&](const std::string& what) {
        err << "zentiq-package: " << what << "\n" << kUsage << "\n";
        return kExitUsage;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--json") {
            json = true;
        } else if (a == "--help" || a == "-h") {
            out << kUsage << "\n"
                << "Lists the sections of a firmware package; with --type N (the device type a\n"
                   "boot-mode controller reports) or --mode app, says which section the updater\n"
                   "would choose for that controller, or why none. --mode app is a controller the\n"
                   "updater has not read in boot mode; one that comes back in application mode\n"
                   "after its boot-mode update takes the section --type N shows.\n";
            return 0;
        } else if (a == "--type" || a == "--mode") {
            if (controller) return usage("give --type or --mode once");
            if (i + 1 >= args.size()) return usage(a + " needs a value");
            const std::string& value = args[++i];
            Controller c;
            if (a == "--mode") {
                if (value != "app") {
                    return usage("--mode takes app (a boot-mode controller is given by --type N)");
                }
                c.appMode = true;
            } else {
                const auto n = ParseNumber(value);
                if (!n || *n > 0xFFFF) return usage("--type takes a device type from 0 to 0xFFFF");
                c.reportedType = static_cast<WORD>(*n);
            }
            controller = c;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            return usage("unknown option " + a);
        } else {
            if (path) return usage("give one package file");
            path = a;
        }
    }
    if (!path) return usage("no package file given");

    const Report report = Inspect(*path, controller);
    if (!report.opened) {
        err << "zentiq-package: " << *path << ": " << report.broken << "\n";
        return kExitBroken;
    }
    if (json) {
        PrintJson(report, out);
    } else {
        PrintTable(report, out);
    }
    if (!report.broken.empty()) {
        err << "zentiq-package: " << *path << ": broken package: " << report.broken << "\n";
        return kExitBroken;
    }
    if (report.choice && !report.choice->section) return kExitNoSection;
    return 0;
}

}  // namespace inspect
