/*
 * Turns the command-line words into an Options record, or into the first error met.
 * parseCommandLine reads the command word, which fixes the command and how many positional words
 * it needs, and then reads each "--" argument. It looks the name up in the value-option table or
 * the flag list, asks refusedBy whether the command takes it, and applies it. After the loop it
 * hands out the positional words and checks that the rewrite options agree with each other.
 * parseAction and parseStep read the small languages of --at and --step, each through a static
 * table of forms. Each failure stops the parse at once and leaves a message in ParseResult::error.
 */
#include "host/Options.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace {

// from_chars takes an optional leading '-' but no '+' and no blanks, and reports overflow as an
// error. The whole text must be used: for "12x" it stops at 'x', so this returns false even though
// out has already been set to 12.
bool parseInt(const std::string& text, int& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return !text.empty() && ec == std::errc() && ptr == end;
}

// Follows the same rule as parseInt: no '+', no blanks, nothing left over. Exponent forms such as
// "1e3" are read as numbers.
bool parseDouble(const std::string& text, double& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return !text.empty() && ec == std::errc() && ptr == end;
}

// Reads "T:ACTION" into an action; false when it is not one of the documented forms.
bool parseAction(const std::string& text, ScriptAction& action) {
    // The time is the text before the first colon. For "1500:seek=3000", atMs is 1500 and the step
    // is "seek=3000". Text with no colon, or with a negative time, is refused.
    const auto colon = text.find(':');
    if (colon == std::string::npos || !parseInt(text.substr(0, colon), action.atMs) || action.atMs < 0) {
        return false;
    }
    const std::string step = text.substr(colon + 1);
    // The name ends at the first '='. For "pause=500" the name is "pause" and the value is 500.
    // "title=" has a value part, but it is empty, so parseInt refuses it.
    const auto equals = step.find('=');
    const std::string name = step.substr(0, equals);
    const bool hasValue = equals != std::string::npos;
    if (hasValue && !parseInt(step.substr(equals + 1), action.value)) {
        return false;
    }
    // Each row gives the kind a bare use and a valued use produce, and which of the two uses the
    // name allows. Only pause yields different kinds: Pause when bare, PauseFor with a value.
    struct Form {
        const char* name;
        ActionKind withoutValue;
        ActionKind withValue;
        bool allowsBare;
        bool allowsValue;
    };
    static const Form forms[] = {
        {"seek", ActionKind::Seek, ActionKind::Seek, false, true},
        {"pause", ActionKind::Pause, ActionKind::PauseFor, true, true},
        {"unpause", ActionKind::Unpause, ActionKind::Unpause, true, false},
        {"stop", ActionKind::Stop, ActionKind::Stop, true, false},
        {"pan", ActionKind::Pan, ActionKind::Pan, false, true},
        {"volume", ActionKind::Volume, ActionKind::Volume, false, true},
        {"title", ActionKind::Title, ActionKind::Title, true, false},
        {"rewrite", ActionKind::Rewrite, ActionKind::Rewrite, true, false},
        {"infodlg", ActionKind::InfoDialog, ActionKind::InfoDialog, true, false},
        {"config", ActionKind::Config, ActionKind::Config, true, false},
    };
    for (const Form& form : forms) {
        if (name != form.name) {
            continue;
        }
        // A use the row does not allow ends the parse. A bare "seek" fails, and so does "stop=1".
        if (hasValue ? !form.allowsValue : !form.allowsBare) {
            return false;
        }
        action.kind = hasValue ? form.withValue : form.withoutValue;
        // Only a seek target and a pause length must be non-negative. Pan and volume may be
        // negative, so "0:pan=-50" is taken.
        const bool needsNonNegative = action.kind == ActionKind::Seek || action.kind == ActionKind::PauseFor;
        return !(needsNonNegative && action.value < 0);
    }
    // No row matched. The comparison is case-sensitive, so "0:Seek=10" lands here.
    return false;
}

// The words of text between single spaces; an empty text has none, and two spaces in a row
// make an empty word (which no step takes).
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> result;
    // An empty text gives no words at all, not one empty word. Shapes that need nothing rely on
    // this.
    if (text.empty()) {
        return result;
    }
    std::size_t start = 0;
    for (;;) {
        const auto space = text.find(' ', start);
        // When no space is left, space - start wraps to a huge count that substr clamps to the end
        // of the text. "a  b" gives "a", "" and "b"; "a " gives "a" and "".
        result.push_back(text.substr(start, space - start));
        if (space == std::string::npos) {
            return result;
        }
        start = space + 1;
    }
}

// Resolves \n, \r, \t and \\ in a control text: a multi-line edit holds line breaks that a
// command line cannot carry. Any other backslash sequence is refused, so that a path typed
// with single backslashes fails loudly instead of losing characters.
bool unescape(const std::string& text, std::string& out) {
    // out is cleared first and filled as it goes. After a false return it holds the part read
    // before the bad sequence.
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // A backslash at the very end has nothing to escape and is refused.
        if (++i == text.size()) {
            return false;
        }
        // For the characters a, \, t, b this writes 'a', a tab and 'b'. A doubled backslash gives
        // one backslash.
        switch (text[i]) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        // A Windows path such as C:\dir stops here at "\d".
        default:
            return false;
        }
    }
    return true;
}

// The edge of a WM_SIZING message by name (its WMSZ_ value) or as that number.
bool parseEdge(const std::string& text, int& edge) {
    static const char* const names[] = {"left", "right", "top", "topleft", "topright", "bottom", "bottomleft",
                                        "bottomright"};
    // The names are in WMSZ_ order, so edge is the index plus one: "left" is 1, "topleft" is 4,
    // "bottomright" is 8.
    for (int i = 0; i < 8; ++i) {
        if (text == names[i]) {
            edge = i + 1;
            return true;
        }
    }
    // A plain number is taken only inside the same range: "4" passes, "0" and "9" fail.
    return parseInt(text, edge) && edge >= 1 && edge <= 8;
}

// How the arguments of a step are laid out.
enum class StepShape {
    Bare,          // nothing
    Text,          // the rest of the step, not empty: a caption or a path
    OptionalText,  // the rest of the step, maybe empty
    Id,            // ID
    IdText,        // ID, then the rest (maybe empty) with its escapes resolved
    IdNumber,      // ID N (N >= 0)
    TwoNumbers,    // A B
    Sizing,        // EDGE L T R B
    Duration,      // MS (>= 0)
};

// The settings stored as text. Every other setting is an integer, except the font: it is stored
// as binary and cannot be given on the command line.
const char* const kTextSettings[] = {"ssave_format", "separate", "format", "dumpdir"};

// Only ASCII A to Z change. Every other byte, UTF-8 included, is copied as it is. The parameter is
// a copy, so the caller's text stays as it was.
std::string lowercase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Splits "NAME=VALUE"; false when there is no '=' or no name.
bool splitAssignment(const std::string& text, std::string& name, std::string& value) {
    const auto equals = text.find('=');
    // A leading '=' means no name, so "=5" is refused. "a=" is taken with an empty value. The
    // split is at the first '=', so "x=a=b" gives the name "x" and the value "a=b".
    if (equals == std::string::npos || equals == 0) {
        return false;
    }
    name = text.substr(0, equals);
    value = text.substr(equals + 1);
    return true;
}

// Reads --set NAME=VALUE with the type the setting is stored with. "version" is the host's to
// write (--set-raw overrides it). Registry value names ignore case, and so does the look-up.
bool parseSetting(const std::string& text, StoredValue& stored) {
    std::string value;
    if (!splitAssignment(text, stored.name, value)) {
        return false;
    }
    // The name is stored with the case it was given; only the key used for the look-ups is
    // lowercased.
    const std::string key = lowercase(stored.name);
    // The check runs on the lowercased key, so "Version=3" and "FONT=x" are refused as well.
    if (key == "font" || key == "version") {
        return false;
    }
    // "DumpDir=..." matches "dumpdir" and is stored as text. A text setting takes any value, the
    // empty one included.
    const bool isText = std::find(std::begin(kTextSettings), std::end(kTextSettings), key) != std::end(kTextSettings);
    if (isText) {
        stored.kind = StoredKind::Text;
        stored.text = value;
        return true;
    }
    // Any other name needs a decimal integer. A failed parse ends the command-line parse with a
    // bad-value message.
    stored.kind = StoredKind::Number;
    return parseInt(value, stored.number);
}

// Reads --set-raw NAME=N: any name, an integer stored as it is.
bool parseRawSetting(const std::string& text, StoredValue& stored) {
    std::string value;
    // Unlike --set, this refuses no name, so "version" and "font" can be written. It takes only
    // integers.
    stored.kind = StoredKind::Number;
    return splitAssignment(text, stored.name, value) && parseInt(value, stored.number);
}

// Options that take a value, as "--name VALUE" or "--name=VALUE". A new option is one row.
struct ValueOption {
    // The name is compared whole with the part of the argument before any '='.
    const char* name;
    // Parses the value into the options. A false return makes parseCommandLine report "bad value
    // for NAME". Some handlers write into the options before they check, but the failed parse ends
    // the run anyway.
    bool (*apply)(Options&, const std::string&);
};

// A name listed here is still only taken by the commands that refusedBy lets through. For example,
// bench refuses --latency and --out because kBenchOptions does not list them.
const ValueOption valueOptions[] = {
    {"--dll", [](Options& o, const std::string& v) { o.dllPath = v; return !v.empty(); }},
    {"--out", [](Options& o, const std::string& v) { o.outPath = v; return !v.empty(); }},
    {"--events", [](Options& o, const std::string& v) { o.eventsPath = v; return !v.empty(); }},
    {"--vis-out", [](Options& o, const std::string& v) { o.visOutPath = v; return !v.empty(); }},
    {"--latency", [](Options& o, const std::string& v) { return parseInt(v, o.latencyMs) && o.latencyMs > 0; }},
    {"--speed", [](Options& o, const std::string& v) { return parseDouble(v, o.speed) && o.speed > 0; }},
    {"--timeout", [](Options& o, const std::string& v) { return parseInt(v, o.timeoutSeconds) && o.timeoutSeconds > 0; }},
    {"--seed", [](Options& o, const std::string& v) {
         // The seed goes through int, so it ranges from 0 up to INT_MAX. "-1" is refused before
         // the cast.
         int seed = 0;
         if (!parseInt(v, seed) || seed < 0) {
             return false;
         }
         o.seed = static_cast<unsigned>(seed);
         return true;
     }},
    {"--pan", [](Options& o, const std::string& v) {
         // The flag is set whether or not the number parses. No range is checked here for the pan,
         // nor below for the volume.
         o.hasInitialPan = true;
         return parseInt(v, o.initialPan);
     }},
    {"--volume", [](Options& o, const std::string& v) {
         o.hasInitialVolume = true;
         return parseInt(v, o.initialVolume);
     }},
    {"--at", [](Options& o, const std::string& v) {
         // Each --at adds one action, in command-line order. The usage text promises that the
         // actions run in that order.
         ScriptAction action;
         if (!parseAction(v, action)) {
             return false;
         }
         o.script.push_back(action);
         return true;
     }},
    {"--set", [](Options& o, const std::string& v) {
         StoredValue stored;
         if (!parseSetting(v, stored)) {
             return false;
         }
         o.storedValues.push_back(stored);
         return true;
     }},
    {"--set-raw", [](Options& o, const std::string& v) {
         StoredValue stored;
         if (!parseRawSetting(v, stored)) {
             return false;
         }
         o.rawValues.push_back(stored);
         return true;
     }},
    {"--runs", [](Options& o, const std::string& v) { return parseInt(v, o.benchRuns) && o.benchRuns >= 1; }},
    {"--stop-after", [](Options& o, const std::string& v) { return parseInt(v, o.stopAfterMs) && o.stopAfterMs >= 0; }},
    {"--repeat", [](Options& o, const std::string& v) { return parseInt(v, o.repeatCount) && o.repeatCount >= 1; }},
    {"--seconds", [](Options& o, const std::string& v) {
         return parseInt(v, o.netBenchSeconds) && o.netBenchSeconds >= 1;
     }},
    {"--tag", [](Options& o, const std::string& v) {
         // The first member is false for a literal tag and true for a --tags-file path. That way
         // both kinds share one list in the order they were given. The tag is checked only after
         // it has been added.
         o.comments.push_back({false, v});
         return isCommentText(v);
     }},
    {"--tags-file", [](Options& o, const std::string& v) {
         // The file is not opened here. Only a non-empty path is required.
         o.comments.push_back({true, v});
         return !v.empty();
     }},
    {"--step", [](Options& o, const std::string& v) {
         DialogStep step;
         if (!parseStep(v, step)) {
             return false;
         }
         o.steps.push_back(step);
         return true;
     }},
    {"--step-wait", [](Options& o, const std::string& v) { return parseInt(v, o.stepWaitMs) && o.stepWaitMs > 0; }},
};

// Options that shape one play of an item; the other commands have their own timing.
const char* const kPlayOnlyOptions[] = {"--stop-after", "--repeat"};

// Used by refusedBy: the commands that fall to its default case refuse these options unless the
// command is play.
bool playOnly(const std::string& name) {
    return std::find(std::begin(kPlayOnlyOptions), std::end(kPlayOnlyOptions), name) != std::end(kPlayOnlyOptions);
}

// What a rewrite writes: taken by the rewrite command and by play for its --at T:rewrite.
const char* const kRewriteContentOptions[] = {"--tag", "--tags-file", "--fix"};

// The bench plays in fast mode with no WAV file, no event log and no effects, so that it times
// the plug-in alone; options that would change that are refused rather than ignored. It also
// rewrites the settings key and calls init again between its plays, which needs a key the
// plug-in loads: neither what an earlier run stored nor raw values are taken.
const char* const kBenchOptions[] = {"--dll", "--timeout", "--runs", "--set", "--dump-settings"};

// The network bench plays into the real-time device for a wall time of its own and stops; like
// the bench, it keeps no WAV file, no event log and no effects.
const char* const kNetBenchOptions[] = {"--dll", "--seconds", "--latency", "--set", "--dump-settings"};

// The rewrite command plays nothing: the device, effects and script options would do nothing.
const char* const kRewriteOptions[] = {"--dll", "--events",  "--tag",           "--tags-file",    "--fix",
                                       "--set", "--set-raw", "--keep-settings", "--dump-settings"};

// The scan command plays nothing either; it scans and, with --write, writes tags.
const char* const kScanOptions[] = {"--dll", "--events", "--album", "--write", "--times", "--set",
                                    "--set-raw", "--keep-settings", "--dump-settings"};

// The dialog commands open one of the record's dialogs (or the host's probe) and run the steps;
// they play nothing, so the device, effects and script options would do nothing.
const char* const kDialogOptions[] = {"--dll", "--events",  "--timeout",       "--step",          "--step-wait",
                                      "--set", "--set-raw", "--keep-settings", "--dump-settings", "--modal"};

// Steps drive dialogs: those of the dialog commands, and the info dialog that play's
// --at T:infodlg opens.
const char* const kStepOptions[] = {"--step", "--step-wait"};

// The array size comes from the template, so the tables above need no separate count.
template <std::size_t N>
bool listed(const char* const (&names)[N], const std::string& name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Whether command refuses the option name rather than ignoring it.
bool refusedBy(Command command, const std::string& name) {
    // A command with its own case takes only the names on its list and refuses everything else.
    switch (command) {
    case Command::Bench:
    case Command::InfoBench:
        return !listed(kBenchOptions, name);
    case Command::NetBench:
        return !listed(kNetBenchOptions, name);
    case Command::Rewrite:
        return !listed(kRewriteOptions, name);
    case Command::ReplayGainScan:
        return !listed(kScanOptions, name);
    case Command::InfoDialog:
    case Command::Config:
    case Command::About:
        // The three plug-in dialog commands share the dialog list but refuse --modal, which only
        // dlgprobe's own dialog takes.
        return !listed(kDialogOptions, name) || name == "--modal";
    case Command::DialogProbe:
        return !listed(kDialogOptions, name);
    default:
        // Play, info and cycles fall here. All three refuse the options of bench, netbench,
        // dlgprobe and rgscan. Info and cycles also refuse the play-only, rewrite-content and step
        // options, so "info FILE --repeat 2" is refused while "play FILE --repeat 2" is taken.
        return name == "--runs" || name == "--seconds" || name == "--modal" || name == "--album" || name == "--write" || name == "--times" ||
               (playOnly(name) && command != Command::Play) ||
               (listed(kRewriteContentOptions, name) && command != Command::Play) ||
               (listed(kStepOptions, name) && command != Command::Play);
    }
}

// Flags, some with an optional "=VALUE".
bool applyFlag(Options& o, const std::string& name, bool hasValue, const std::string& value) {
    // These flags refuse "=VALUE": "--fast=1" returns false and is reported as a bad option.
    if (name == "--fast" && !hasValue) {
        o.drain = DrainMode::Instant;
        return true;
    }
    if (name == "--quiet" && !hasValue) {
        o.quiet = true;
        return true;
    }
    if (name == "--keep-settings" && !hasValue) {
        o.keepSettings = true;
        return true;
    }
    if (name == "--dump-settings" && !hasValue) {
        o.dumpSettings = true;
        return true;
    }
    if (name == "--fix" && !hasValue) {
        o.fix = true;
        return true;
    }
    if (name == "--modal" && !hasValue) {
        o.modalProbe = true;
        return true;
    }
    if (name == "--album" && !hasValue) {
        o.album = true;
        return true;
    }
    if (name == "--write" && !hasValue) {
        o.writeTags = true;
        return true;
    }
    if (name == "--times" && !hasValue) {
        o.scanTimes = true;
        return true;
    }
    // Bare --effects records each block; "--effects=stretch" stretches. Any other value is
    // refused.
    if (name == "--effects") {
        if (!hasValue) {
            o.effects = EffectsMode::Record;
            return true;
        }
        if (value == "stretch") {
            o.effects = EffectsMode::Stretch;
            return true;
        }
        return false;
    }
    if (name == "--fail-open") {
        // The default of 1 is set first, so a bare --fail-open fails from the first open.
        // "--fail-open=3" starts at the third; "=0" is refused.
        o.failOpenFrom = 1;
        return !hasValue || (parseInt(value, o.failOpenFrom) && o.failOpenFrom >= 1);
    }
    // isFlag has already filtered the names that reach this, so in practice only a valued use of a
    // bare-only flag gets here.
    return false;
}

bool isFlag(const std::string& name) {
    // This must name the same flags that applyFlag handles. A flag missing here is reported as
    // unknown; a flag missing there is reported as a bad option.
    return name == "--fast" || name == "--quiet" || name == "--effects" || name == "--fail-open" ||
           name == "--keep-settings" || name == "--dump-settings" || name == "--fix" || name == "--modal" ||
           name == "--album" || name == "--write" || name == "--times";
}

// A rewrite writes either new comments or the fix, never both and never nothing: an empty
// comment list would silently wipe every comment of the file. Play takes them only for its
// --at T:rewrite steps.
std::string checkRewriteContent(const Options& o) {
    // Play counts as rewriting only when at least one --at action is a rewrite.
    const bool scripted = std::any_of(o.script.begin(), o.script.end(),
                                      [](const ScriptAction& a) { return a.kind == ActionKind::Rewrite; });
    const bool rewrites = o.command == Command::Rewrite || scripted;
    const bool hasContent = o.fix || !o.comments.empty();
    // This check comes first, so giving both kinds of content reports this message, whatever else
    // is wrong.
    if (o.fix && !o.comments.empty()) {
        return "--fix cannot be used with --tag or --tags-file";
    }
    // "rewrite FILE" alone, or "play FILE --at 0:rewrite" with neither tags nor --fix, stops here
    // with the message for its case.
    if (rewrites && !hasContent) {
        return o.command == Command::Rewrite ? "rewrite needs --tag, --tags-file or --fix"
                                             : "--at T:rewrite needs --tag, --tags-file or --fix";
    }
    // Catches content with nothing to write it, for example "play FILE --tag A=b" with no rewrite
    // action.
    if (!rewrites && hasContent) {
        return "--tag, --tags-file and --fix need --at T:rewrite";
    }
    // The empty string means the options agree, and the caller stores it as the parse's error.
    return std::string();
}

}  // namespace

ParseResult parseCommandLine(const std::vector<std::string>& args) {
    ParseResult result;
    Options& o = result.options;
    // No arguments at all gives the usage command, not an error.
    if (args.empty()) {
        o.command = Command::Usage;
        return result;
    }
    // The command word must come first. "--dll x play" fails as the unknown command "--dll".
    const std::string& command = args[0];
    // Stays 0 for config, about, dlgprobe and rgscan. Rgscan takes its files separately after the
    // loop.
    std::size_t positionalsWanted = 0;
    if (command == "play") {
        o.command = Command::Play;
        positionalsWanted = 1;
    } else if (command == "info") {
        o.command = Command::Info;
        positionalsWanted = 1;
    } else if (command == "cycles") {
        o.command = Command::Cycles;
        positionalsWanted = 2;
    } else if (command == "bench") {
        o.command = Command::Bench;
        // Bench starts in instant drain, because --fast is not on its list of options and so
        // cannot be given.
        o.drain = DrainMode::Instant;
        positionalsWanted = 1;
    } else if (command == "infobench") {
        o.command = Command::InfoBench;
        positionalsWanted = 1;
    } else if (command == "netbench") {
        o.command = Command::NetBench;
        positionalsWanted = 1;
    } else if (command == "rewrite") {
        o.command = Command::Rewrite;
        positionalsWanted = 1;
    } else if (command == "infodlg") {
        o.command = Command::InfoDialog;
        positionalsWanted = 1;
    } else if (command == "config") {
        o.command = Command::Config;
    } else if (command == "about") {
        o.command = Command::About;
    } else if (command == "dlgprobe") {
        o.command = Command::DialogProbe;
    } else if (command == "rgscan") {
        o.command = Command::ReplayGainScan;
    } else if (command == "--help" || command == "-h" || command == "help") {
        // Help returns at once and ignores every later word.
        o.command = Command::Help;
        return result;
    } else {
        result.error = "unknown command: " + command;
        return result;
    }

    std::vector<std::string> positionals;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Any word that does not start with "--" is positional, including "-h" after the command.
        // A word such as "-5" is read as a value only when it follows a value option written
        // without '='.
        if (arg.rfind("--", 0) != 0) {
            positionals.push_back(arg);
            continue;
        }
        // The split is at the first '=', so "--at=500:seek=0" gives the name "--at" and the value
        // "500:seek=0".
        const auto equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const bool hasValue = equals != std::string::npos;
        const std::string inlineValue = hasValue ? arg.substr(equals + 1) : std::string();

        const ValueOption* option = nullptr;
        // The table names are all different, so at most one row can match.
        for (const ValueOption& candidate : valueOptions) {
            if (name == candidate.name) {
                option = &candidate;
            }
        }
        // Unknown names are reported before refusals, so a misspelt option is called unknown
        // whatever the command.
        if (option == nullptr && !isFlag(name)) {
            result.error = "unknown option: " + name;
            return result;
        }
        // The refusal is checked before any value is read, so "play FILE --runs" reports a
        // refusal, not a missing value.
        if (refusedBy(o.command, name)) {
            result.error = name + " cannot be used with " + command;
            return result;
        }
        if (option == nullptr) {
            if (!applyFlag(o, name, hasValue, inlineValue)) {
                result.error = "bad option: " + arg;
                return result;
            }
            continue;
        }
        // A value written with '=' may be empty, as in "--out=", and each handler decides whether
        // to take it.
        std::string value = inlineValue;
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                result.error = "missing value for " + name;
                return result;
            }
            // The next word is taken whatever it is: "--out --quiet" makes "--quiet" the WAV path.
            // The increment also keeps the loop from reading that word again.
            value = args[++i];
        }
        if (!option->apply(o, value)) {
            result.error = "bad value for " + name + ": " + value;
            return result;
        }
    }

    // Rgscan takes every positional word as a file, in order. It skips the rewrite check, because
    // it refuses those options anyway.
    if (o.command == Command::ReplayGainScan) {
        if (positionals.empty()) {
            result.error = "rgscan needs at least one FILE";
            return result;
        }
        o.files = positionals;
        return result;
    }
    // An even count of two or more gives pairs: four words give two pairs of FILE and PLAIN. A
    // single word falls through to be read as the folder; an odd count above one fails the count
    // check below.
    if (o.command == Command::InfoBench && positionals.size() >= 2 && positionals.size() % 2 == 0) {
        for (size_t i = 0; i < positionals.size(); i += 2) {
            o.pictureTwins.emplace_back(positionals[i], positionals[i + 1]);
        }
        return result;
    }
    // The message depends on the command. For example, "config x" reports that config takes no
    // FILE.
    if (positionals.size() != positionalsWanted) {
        result.error = command == "cycles"       ? "cycles needs FILE and N"
                       : command == "netbench"   ? "netbench needs exactly one URL"
                       : command == "infobench"  ? "infobench needs FOLDER, or pairs of FILE and PLAIN"
                       : positionalsWanted == 0 ? command + " takes no FILE"
                                                 : command + " needs exactly one FILE";
        return result;
    }
    if (positionalsWanted > 0) {
        // For cycles this is the file, and the count is read from the second word below.
        o.file = positionals[0];
    }
    // The count check guarantees a second word here. "0" and "x" are both refused.
    if (o.command == Command::Cycles && (!parseInt(positionals[1], o.cycleCount) || o.cycleCount < 1)) {
        result.error = "bad cycle count: " + positionals[1];
        return result;
    }
    // Runs only for the commands that reach this point, which also leaves a play without content
    // or rewrite actions with no error.
    result.error = checkRewriteContent(o);
    return result;
}

// The step is reset first, so fields from an earlier call do not carry over when a shape sets only
// some of them. The full text is kept in source.
bool parseStep(const std::string& text, DialogStep& step) {
    struct Form {
        const char* name;
        StepKind kind;
        StepShape shape;
    };
    // Each name maps to one kind and one argument shape. The matching is case-sensitive.
    static const Form forms[] = {
        {"wait", StepKind::Wait, StepShape::Text},
        {"wait-gone", StepKind::WaitGone, StepShape::Bare},
        {"wait-enabled", StepKind::WaitEnabled, StepShape::Id},
        {"current", StepKind::Current, StepShape::Text},
        {"set", StepKind::Set, StepShape::IdText},
        {"click", StepKind::Click, StepShape::Id},
        {"check", StepKind::Check, StepShape::IdNumber},
        {"select", StepKind::Select, StepShape::IdNumber},
        {"slide", StepKind::Slide, StepShape::IdNumber},
        {"dblclick", StepKind::DoubleClick, StepShape::IdNumber},
        {"close", StepKind::Close, StepShape::Bare},
        {"focus", StepKind::Focus, StepShape::Id},
        {"dump", StepKind::Dump, StepShape::Bare},
        {"expect", StepKind::Expect, StepShape::IdText},
        {"shot", StepKind::Shot, StepShape::Text},
        {"resize", StepKind::Resize, StepShape::TwoNumbers},
        {"sizing", StepKind::Sizing, StepShape::Sizing},
        {"move", StepKind::Move, StepShape::TwoNumbers},
        {"print-rect", StepKind::PrintRect, StepShape::Bare},
        {"time", StepKind::Time, StepShape::Bare},
        {"infodlg", StepKind::InfoDialog, StepShape::OptionalText},
        {"config", StepKind::Config, StepShape::Bare},
        {"sleep", StepKind::Sleep, StepShape::Duration},
        {"quit", StepKind::Quit, StepShape::Bare},
    };
    step = DialogStep{};
    step.source = text;
    // The action is the text before the first space, and everything after that one space is the
    // rest.
    const auto space = text.find(' ');
    const std::string action = text.substr(0, space);
    const bool hasRest = space != std::string::npos;
    const std::string rest = hasRest ? text.substr(space + 1) : std::string();
    const Form* form = nullptr;
    for (const Form& candidate : forms) {
        if (action == candidate.name) {
            form = &candidate;
        }
    }
    if (form == nullptr) {
        return false;
    }
    step.kind = form->kind;
    // The rest is split only at single spaces, so a doubled space makes an empty word that
    // parseInt refuses, as in "click  5". The Text and IdText shapes ignore these words.
    const std::vector<std::string> args = words(rest);
    switch (form->shape) {
    case StepShape::Bare:
        // "close" passes, and so does "close " because its rest is empty; "close x" fails.
        return rest.empty();
    case StepShape::Text:
        step.text = rest;
        // The text is kept exactly as typed, with no escapes resolved. "wait Info" waits for
        // "Info"; a bare "wait" fails.
        return !rest.empty();
    case StepShape::OptionalText:
        step.text = rest;
        // A bare "infodlg" leaves the text empty.
        return true;
    case StepShape::Id:
        return args.size() == 1 && parseInt(args[0], step.id);
    case StepShape::IdText: {
        // The split is done here, not through words, so the text keeps every space. For "set 102 a
        // b\nc" the id is 102 and the text is "a  b", a line break, then "c". "set 102" alone
        // gives an empty text.
        const auto idEnd = rest.find(' ');
        const std::string tail = idEnd == std::string::npos ? std::string() : rest.substr(idEnd + 1);
        return parseInt(rest.substr(0, idEnd), step.id) && unescape(tail, step.text);
    }
    case StepShape::IdNumber:
        if (args.size() != 2 || !parseInt(args[0], step.id) || !parseInt(args[1], step.numbers[0]) ||
            step.numbers[0] < 0) {
            return false;
        }
        // Only check is limited to 0 or 1. Select, slide and dblclick take any index of 0 or more.
        return step.kind != StepKind::Check || step.numbers[0] <= 1;
    case StepShape::TwoNumbers:
        if (args.size() != 2 || !parseInt(args[0], step.numbers[0]) || !parseInt(args[1], step.numbers[1])) {
            return false;
        }
        // Resize needs both sizes to be positive. Move takes any position, negative ones included.
        return step.kind != StepKind::Resize || (step.numbers[0] > 0 && step.numbers[1] > 0);
    case StepShape::Sizing:
        // The edge goes through parseEdge. The four rectangle numbers may be any integers,
        // negative ones included.
        return args.size() == 5 && parseEdge(args[0], step.numbers[0]) && parseInt(args[1], step.numbers[1]) &&
               parseInt(args[2], step.numbers[2]) && parseInt(args[3], step.numbers[3]) &&
               parseInt(args[4], step.numbers[4]);
    case StepShape::Duration:
        // Sleep takes 0 or more milliseconds.
        return args.size() == 1 && parseInt(args[0], step.numbers[0]) && step.numbers[0] >= 0;
    }
    return false;
}

// Only the name, the part before the first '=', is checked, and it must not be empty. "=x" fails,
// while "NAME=a=b" passes with the value "a=b".
bool isCommentText(const std::string& text) {
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
        return false;
    }
    // Every byte of the name must lie between 0x20 and 0x7d inclusive. The value is not checked.
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(equals),
                       [](char c) { return c >= 0x20 && c <= 0x7d; });
}

// The pieces are joined into one literal at compile time, so the pointer stays valid for the whole
// run. This text must be kept in step with the option tables and step forms by hand, because
// nothing builds it from them.
const char* usageText() {
    return
        "usage: tarvoxhost play FILE|URL [options]\n"
        "       tarvoxhost info FILE [--dll PATH] [settings options]\n"
        "       tarvoxhost cycles FILE N [--seed S] [options]\n"
        "       tarvoxhost bench FILE [--runs N] [--dll PATH] [--set ...] [--dump-settings]\n"
        "       tarvoxhost infobench FOLDER [--runs N] [--dll PATH] [--set ...]\n"
        "       tarvoxhost infobench FILE PLAIN [FILE PLAIN]... [--runs N] [--dll PATH] [--set ...]\n"
        "       tarvoxhost netbench URL [--seconds N] [--latency MS] [--dll PATH] [--set ...]\n"
        "       tarvoxhost rewrite FILE (--tag NAME=VALUE | --tags-file PATH)... [--dll PATH] [--set ...]\n"
        "       tarvoxhost rewrite FILE --fix [--dll PATH] [--set ...]\n"
        "       tarvoxhost rgscan FILE... [--album] [--write] [--times] [--dll PATH] [--set ...]\n"
        "       tarvoxhost infodlg FILE [--step STEP]... [--step-wait MS] [--timeout S] [--dll PATH]\n"
        "       tarvoxhost config|about [--step STEP]... [--step-wait MS] [--timeout S] [--dll PATH]\n"
        "       tarvoxhost dlgprobe [--modal] [--step STEP]... [--step-wait MS] [--timeout S]\n"
        "       tarvoxhost dialogs-check [--dll PATH]\n"
        "\n"
        "Loads the input plug-in as the player does and drives it from a main window.\n"
        "\n"
        "  play FILE|URL  plays FILE, or the stream at an http:// or https:// URL; exits 0\n"
        "                 after the end-of-stream message (which also ends a stream that\n"
        "                 cannot be opened) or after a stop asked for by --stop-after or\n"
        "                 --at T:stop\n"
        "  info FILE      prints \"title: ...\" and \"length_ms: ...\" as getFileInfo gives them\n"
        "  cycles FILE N  N play/stop cycles, each stopped 0-150 ms after play (one in four\n"
        "                 at once), then prints handles_start/handles_end, threads_start/\n"
        "                 threads_end, private_bytes_start/private_bytes_end (start: after\n"
        "                 the first 10 cycles, end: after the last)\n"
        "  bench FILE     plays FILE as fast as it decodes (no WAV file, no event log, no\n"
        "                 effects) and prints \"name: value\" lines: the decode thread's CPU\n"
        "                 time per minute of audio, its ratio to a bare decoding loop over\n"
        "                 the same file, and the peak memory of a play with \"fullbuf\" off and\n"
        "                 on (the figures are described in host/Benchmark.cpp)\n"
        "  infobench FOLDER  getFileInfo on every .ogg file of FOLDER against opening each\n"
        "                 with the decoder and asking its length; prints calls per second\n"
        "  infobench FILE PLAIN  getFileInfo on FILE, whose comments hold a large picture,\n"
        "                 against PLAIN, the same file without it; prints the ms per call of\n"
        "                 each and their ratio, and fails when the two answer differently;\n"
        "                 each further pair is timed after it (an Opus pair's figures are\n"
        "                 named opus_...)\n"
        "  netbench URL   plays URL (or a file) into the real-time device for N seconds of\n"
        "                 wall time, then stops, and prints \"name: value\" lines: the time\n"
        "                 from play to the first block written to the output, and the\n"
        "                 decode thread's CPU time per minute of audio and as a share of\n"
        "                 one core (the figures are described in host/NetBenchmark.cpp)\n"
        "  rewrite FILE   rewrites FILE through the plug-in's rewriter, as the player's info\n"
        "                 dialog would: the comments of its first link become those of --tag\n"
        "                 and --tags-file (later links keep theirs), or --fix rebases the\n"
        "                 positions of a file saved from the middle of a stream; prints\n"
        "                 \"rewrite: ok\" or \"rewrite: failed: MESSAGE\", \"rewrite_ms: X\" (the\n"
        "                 plug-in's call alone) and \"file_bytes: N\" (FILE's size before the\n"
        "                 call; -1 when it cannot be read)\n"
        "  rgscan FILE... measures each FILE's ReplayGain (loudness, gain to -18 LUFS, sample\n"
        "                 peak) through the plug-in's scanner, every link of a chain as a track,\n"
        "                 with --album also the files as one album, with --write writing the\n"
        "                 tags; prints one tab-separated line per track, per file that failed\n"
        "                 and for the album (format: rgscan/ScanEntry.cpp); exits 9 when a\n"
        "                 file could not be measured or written. --times adds \"scan_wall_ms: X\"\n"
        "                 and \"scan_cpu_ms: Y\" (the call alone; CPU of all the process's threads)\n"
        "  infodlg FILE   calls showInfoDialog(FILE, main window) as the player's file info\n"
        "                 command does, posted to the main window so that its loop runs, and\n"
        "                 prints \"infodlg_result: N\" when the call returns (at once for a\n"
        "                 modeless dialog, when it closes for a modal one)\n"
        "  config, about  call config(main window) or about(main window) the same way and\n"
        "                 print \"config: returned\" or \"about: returned\"\n"
        "  dlgprobe       shows a dialog of the host's own (\"Driver probe\": an edit 101, a\n"
        "                 multi-line edit 102, a list box 103, a drop-down combo box 104, a\n"
        "                 check box 105, OK and Cancel), modeless or with --modal, and prints\n"
        "                 \"probe: ...\" lines for what happens to it: EN_CHANGE, LBN_SELCHANGE,\n"
        "                 LBN_DBLCLK, CBN_SELCHANGE, CBN_EDITCHANGE, BN_CLICKED, OK with the\n"
        "                 final texts, CANCEL; --modal also prints \"probe_result: N\"\n"
        "                 The dialog commands end at a quit step, or once every step is done,\n"
        "                 no call is under way and no window of the host is left open (a\n"
        "                 person closed it), or at --timeout (exit 7), open windows or not.\n"
        "  dialogs-check  loads the DLL as data (none of its code runs), creates each of its\n"
        "                 dialog templates with the wide and with the ANSI call, and checks\n"
        "                 the layout: controls inside the client area, no two overlapping\n"
        "                 (except within a group box), every label's text as wide as its\n"
        "                 control at most, no control id twice; prints one line per fault\n"
        "                 and a summary line per dialog and mode, and exits 10 on a fault\n"
        "\n"
        "options (a value follows as \"--name VALUE\" or \"--name=VALUE\"):\n"
        "  --dll PATH           plug-in to load (default: corvalen.dll beside tarvoxhost.exe)\n"
        "  --out OUT.wav        write what the output device receives as PCM WAV; every later\n"
        "                       open of the device starts a new file: OUT-2.wav, OUT-3.wav, ...\n"
        "  --events FILE        event log, one line per event (format: host/EventLog.cpp)\n"
        "  --vis-out FILE       raw sample data given to visAddPcm, at the bits it was given\n"
        "  --fast               the device takes everything and plays it at once\n"
        "  --latency MS         device buffer in ms of audio (default 500); it must hold two\n"
        "                       blocks of 576 frames or the plug-in waits for ever\n"
        "  --speed X            drain the buffer X times faster than real time (default 1)\n"
        "  --fail-open[=N]      the device's open fails from the Nth open on (default 1)\n"
        "  --effects[=stretch]  effects on: record each block unchanged, or (stretch) play\n"
        "                       every frame twice\n"
        "  --pan P, --volume V  call setPan / setVolume before play\n"
        "  --at T:ACTION        when the position (getOutputTime) reaches T ms, do ACTION:\n"
        "                       seek=MS, pause, pause=MS (unpause after MS ms of wall time),\n"
        "                       unpause, stop (ends the play, exit 0), pan=P, volume=V,\n"
        "                       title (logs \"title TEXT\": the playing item's title as\n"
        "                       the player asks for it), rewrite (rewrites the playing\n"
        "                       file with --tag/--tags-file or --fix on a thread of its own\n"
        "                       while the window goes on, and logs \"rewrite ok\" or \"rewrite\n"
        "                       failed MESSAGE\"; repeatable), infodlg (opens the info\n"
        "                       dialog of the playing file as the infodlg command does),\n"
        "                       config (opens the configuration dialog as the config\n"
        "                       command does);\n"
        "                       actions run in the order given, each waiting for its T and\n"
        "                       for the end of a rewrite before it\n"
        "  --stop-after MS      play: call stop MS ms of wall time after play returned,\n"
        "                       whatever the stream is doing; the play then ends (exit 0)\n"
        "  --repeat N           play: play the item N times in a row, each to its end or its\n"
        "                       stop, with --at and --stop-after anew; after each stop print\n"
        "                       \"stats: run=K private_bytes=B heap_bytes=B handles=H\n"
        "                       threads=T\" (heap_bytes: the blocks in use in the heaps)\n"
        "  --timeout S          give up after S seconds of wall time (default 600; bench: per\n"
        "                       play; --repeat: for all plays together)\n"
        "  --quiet              no progress line while playing in real time\n"
        "  --seed S             random seed of cycles (default 1)\n"
        "  --runs N             bench: timed plays and bare decodes, interleaved (default 3)\n"
        "  --seconds N          netbench: wall time from play to stop (default 60)\n"
        "  --tag NAME=VALUE     rewrite, --at T:rewrite: one comment of the new list; a name may\n"
        "                       come several times, a value may hold '='. Repeatable.\n"
        "  --tags-file PATH     the same from a UTF-8 file, one NAME=VALUE per line (empty lines\n"
        "                       are skipped); taken in order with the --tag values\n"
        "  --fix                rewrite, --at T:rewrite: fix the seeking information instead\n"
        "  --step STEP          dialog commands and play: one dialog step (below); repeatable.\n"
        "                       With steps, a play that ends leaves the run to them.\n"
        "  --step-wait MS       the longest a step waits for what it waits for (default 10000)\n"
        "  --modal              dlgprobe: show the probe with DialogBox instead of modeless\n"
        "\n"
        "dialog steps (quote each --step). They run in order on the main window's timer, each\n"
        "after the one before has finished, also while a modal dialog runs its own loop. The\n"
        "current dialog is the one the last wait or current step found; controls are found by\n"
        "ID among its descendants (child dialogs included, not the parts of a combo box), depth\n"
        "first in tab order, the first visible one, else the first hidden one; a step that\n"
        "acts on a control fails when it is hidden or disabled, as a person could not use\n"
        "it. A step that fails ends the run with exit status 8 and says why.\n"
        "  wait CAPTION         wait for a visible window of the host whose caption starts with\n"
        "                       CAPTION (the front one of several) and make it current\n"
        "  wait-gone            wait until the current dialog is destroyed; the one current\n"
        "                       before it, if still there, is current again\n"
        "  wait-enabled ID      wait until the current dialog and its control ID can be used\n"
        "                       (a window it opened, such as a progress window, has gone)\n"
        "  current CAPTION      the same as wait, without waiting\n"
        "  set ID TEXT          SetWindowTextW; a multi-line edit's parent also gets EN_CHANGE\n"
        "                       and a combo box's CBN_EDITCHANGE, as a user's typing would send.\n"
        "                       TEXT (also of expect) may hold \\n, \\r, \\t and \\\\\n"
        "  click ID             posts BM_CLICK\n"
        "  check ID 0|1         clicks a check box or radio button whose state differs\n"
        "  select ID INDEX      selects item INDEX of a list box (its parent gets LBN_SELCHANGE\n"
        "                       if it has LBS_NOTIFY), of a combo box (CBN_SELCHANGE, posted:\n"
        "                       a box it opens runs the next steps) or the\n"
        "                       tab INDEX of a tab control (TCN_SELCHANGING, TCN_SELCHANGE)\n"
        "  slide ID POSITION    moves a slider's thumb to POSITION (clamped to its range) and\n"
        "                       tells its parent as a drag that ends there would\n"
        "  dblclick ID INDEX    selects, then posts the list box's parent LBN_DBLCLK\n"
        "  focus ID             moves the focus to the control (WM_NEXTDLGCTL)\n"
        "  close                posts WM_CLOSE to the current dialog\n"
        "  expect ID TEXT       fails unless the control's text is TEXT\n"
        "  dump                 prints the current dialog: \"dialog client=W,H window=W,H\n"
        "                       class=\"C\" caption=\"T\"\", then for every control \"control id=N\n"
        "                       depth=D class=\"C\" rect=L,T,R,B visible=0|1 enabled=0|1\n"
        "                       focused=0|1 [selected=I|checked=S|position=P] text=\"T\"\"\n"
        "                       (rect in the dialog's client coordinates; position: a\n"
        "                       slider's or a progress bar's) and for list boxes, combo boxes,\n"
        "                       tab controls and list views \"item id=N index=I text=\"T\"\" lines\n"
        "                       (a list view's columns joined by tabs), then \"dump-end\". Texts are\n"
        "                       UTF-8 with \\\", \\\\, \\n, \\r, \\t and \\xHH escapes\n"
        "  shot PATH.png        a PNG of the dialog's window rectangle as it is on the screen;\n"
        "                       prints \"shot: WxH PATH\"\n"
        "  print-rect           prints \"window_rect: L,T,R,B\" (screen coordinates)\n"
        "  time                 prints \"time_ms: N\", the ms since the last dialog call began\n"
        "  resize W H, move X Y SetWindowPos with that size or position\n"
        "  sizing EDGE L T R B  sends WM_SIZING with that window rectangle (EDGE: left, right,\n"
        "                       top, topleft, topright, bottom, bottomleft, bottomright or\n"
        "                       1-8) and prints the one the dialog gave back as\n"
        "                       \"sizing_rect: L,T,R,B\"\n"
        "  infodlg [FILE]       opens the info dialog of FILE (default: the command's file)\n"
        "  config               opens the configuration dialog, as the config command does\n"
        "  sleep MS             waits MS ms\n"
        "  quit                 ends the run (exit 0); dialogs still open are left to the\n"
        "                       plug-in's quit\n"
        "\n"
        "settings options (every command). The plug-in keeps its settings under\n"
        "HKEY_CURRENT_USER\\SOFTWARE\\Tarvox\\Quorvik, loads them at init and saves them at quit.\n"
        "Every run starts from an empty key: the host deletes it before init, so that no run\n"
        "depends on the one before (a real player keeps them; --keep-settings does too).\n"
        "  --set NAME=VALUE     store the setting NAME before init, as a user's stored setting:\n"
        "                       ssave_format, separate, format and dumpdir as text, every\n"
        "                       other name as a decimal integer (font cannot be set); the\n"
        "                       host then stores \"version\" = 66052. Repeatable.\n"
        "  --set-raw NAME=N     store the integer N under NAME as it is, after \"version\"\n"
        "                       (--set-raw version=1 makes the stored settings foreign).\n"
        "                       Repeatable. Not with bench.\n"
        "  --keep-settings      keep what the key holds from earlier runs; --set values are\n"
        "                       added on top (not with bench)\n"
        "  --dump-settings      after quit, print every value under the key as\n"
        "                       \"setting NAME=VALUE\" lines sorted by name: integers in signed\n"
        "                       decimal, texts in UTF-8, binary values in hex\n"
        "\n"
        "Every stop is timed: the event log gets \"stopcall MS\" after \"call stop\", and a stop\n"
        "that --stop-after or --at T:stop asked for also prints \"stop_ms: MS\".\n"
        "\n"
        "exit status: 0 done; 2 bad command line; 3 plug-in not loaded; 4 play returned -1\n"
        "(cannot open); 5 play returned 1 (output failed); 6 WM_COMMAND 40047 (output\n"
        "failed while playing); 7 timeout; 8 host failure or a failed dialog step; 9 the\n"
        "rewrite command's rewrite failed (a failed --at T:rewrite is only logged). Failures\n"
        "print one line on stderr.\n";
}
