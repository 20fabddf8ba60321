// The command line of tarvoxhost: what to run and how the stand-in devices behave. Parsing is
// free of Windows headers so that it can be tested anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum class Command {
    Usage,
    Help,
    Play,
    Info,
    Cycles,
    Bench,
    InfoBench,
    NetBench,
    Rewrite,
    InfoDialog,   // infodlg FILE: the record's showInfoDialog, as the player's file info command
    Config,       // the record's config
    About,        // the record's about
    DialogProbe,  // a dialog of the host's own that tests the step runner without the plug-in's
    ReplayGainScan,  // rgscan FILE...: the plug-in's ReplayGain scanner through its tool entry
};

enum class DrainMode {
    RealTime,  // the device buffer drains at (a multiple of) real-time rate
    Instant,   // every write plays at once; the device never fills
};

enum class EffectsMode {
    Off,      // dspActive reports 0
    Record,   // dspProcess records each call and leaves the block as it is
    Stretch,  // dspProcess plays every frame twice, doubling the block
};

enum class ActionKind { Seek, Pause, PauseFor, Unpause, Stop, Pan, Volume, Title, Rewrite, InfoDialog, Config };

// One scripted step: when the player's position reaches atMs, do kind (with value).
struct ScriptAction {
    int atMs = 0;
    ActionKind kind = ActionKind::Stop;
    int value = 0;
};

// What a dialog step does; the step forms are listed in the usage text.
enum class StepKind {
    Wait,         // wait CAPTION
    WaitGone,     // wait-gone
    WaitEnabled,  // wait-enabled ID
    Current,      // current CAPTION
    Set,          // set ID TEXT
    Click,        // click ID
    Check,        // check ID 0|1
    Select,       // select ID INDEX
    Slide,        // slide ID POSITION
    DoubleClick,  // dblclick ID INDEX
    Close,        // close
    Focus,        // focus ID
    Dump,         // dump
    Expect,       // expect ID TEXT
    Shot,         // shot PATH
    Resize,       // resize W H
    Sizing,       // sizing EDGE L T R B
    Move,         // move X Y
    PrintRect,    // print-rect
    Time,         // time
    InfoDialog,   // infodlg [FILE]
    Config,       // config
    Sleep,        // sleep MS
    Quit,         // quit
};

// One --step, as given (source) and taken apart. text is the caption, the control text (with its
// escapes resolved), the PNG path or the file name, in UTF-8.
struct DialogStep {
    StepKind kind = StepKind::Quit;
    std::string source;
    int id = 0;
    int numbers[5] = {};  // check: state; select, dblclick: index; slide: position; resize, move: two; sizing: edge and four
    std::string text;
};

enum class StoredKind {
    Number,  // REG_DWORD
    Text,    // REG_SZ, written in wide form
};

// A value the host stores under the plug-in's settings key before init (--set, --set-raw).
struct StoredValue {
    std::string name;
    StoredKind kind = StoredKind::Number;
    int32_t number = 0;
    std::string text;  // UTF-8
};

// Where the comments of a rewrite come from: a "NAME=VALUE" given with --tag, or the lines of a
// file given with --tags-file (read when the run starts).
struct CommentSource {
    bool fromFile = false;
    std::string text;  // the comment, or the file's name; UTF-8
};

struct Options {
    Command command = Command::Usage;
    std::string file;
    // infobench FILE PLAIN [FILE PLAIN]...: each file with a large picture and the same file
    // without it, against which it is timed, one pair after the other.
    std::vector<std::pair<std::string, std::string>> pictureTwins;
    int cycleCount = 0;
    unsigned seed = 1;

    std::string dllPath;  // empty: corvalen.dll beside the executable
    std::string outPath;
    std::string eventsPath;
    std::string visOutPath;

    DrainMode drain = DrainMode::RealTime;
    int latencyMs = 500;
    double speed = 1.0;
    int failOpenFrom = 0;  // the device's open fails from this open on (1-based); 0 = never
    EffectsMode effects = EffectsMode::Off;

    bool hasInitialPan = false;
    int initialPan = 0;
    bool hasInitialVolume = false;
    int initialVolume = 0;

    std::vector<ScriptAction> script;  // in the order given; every play of --repeat runs it anew
    int stopAfterMs = -1;              // stop this long after play returned; -1: never
    int repeatCount = 0;               // plays of the item, each followed by a stats line; 0: one play, no stats
    int timeoutSeconds = 600;
    bool quiet = false;

    std::vector<StoredValue> storedValues;  // --set, in the order given; "version" follows them
    std::vector<StoredValue> rawValues;     // --set-raw, written after "version"
    bool keepSettings = false;              // leave what the key holds from earlier runs
    bool dumpSettings = false;              // print the key after quit
    int benchRuns = 3;
    int netBenchSeconds = 60;  // netbench: wall time from play to stop

    // rewrite, and play's --at T:rewrite: the new comments of the first link in the order given,
    // or the seeking-info fix. fileUtf8 is FILE as given, read from the wide command line in
    // UTF-8, for the plug-in's wide name (file itself is the ANSI form the player would pass).
    std::vector<CommentSource> comments;
    bool fix = false;
    std::string fileUtf8;

    // rgscan: FILE... as given (ANSI; filesUtf8 is the UTF-8 reading for the wide names), one
    // album or separate tracks, and whether the tags are written.
    std::vector<std::string> files;
    std::vector<std::string> filesUtf8;
    bool album = false;
    bool writeTags = false;
    bool scanTimes = false;  // --times: the entry's wall and process CPU time after the lines

    // The dialog commands and play: steps run in order on the main window's timer.
    std::vector<DialogStep> steps;
    int stepWaitMs = 10000;   // the longest a waiting step waits before it fails the run
    bool modalProbe = false;  // dlgprobe: show the probe with DialogBox rather than as a modeless window
};

struct ParseResult {
    Options options;
    std::string error;  // empty when the command line is valid
};

// Parses the arguments after the program name.
ParseResult parseCommandLine(const std::vector<std::string>& args);

// Reads one --step; false when it is not one of the documented forms.
bool parseStep(const std::string& text, DialogStep& step);

// Whether text is a comment as the rewrite takes it: "NAME=VALUE" with a name of at least one
// printable ASCII character other than '=' (what a Vorbis comment's field name may hold); the
// value is any text.
bool isCommentText(const std::string& text);

const char* usageText();
