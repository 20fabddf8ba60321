// tarvoxhost: a stand-in for the media player. It loads the input plug-in DLL, fills in the
// player's slots of the plug-in record (main window, instance, visualisation, effects, stream
// information, output device) and drives playback from its own main window and message loop.
// It is the demo, the end-to-end test driver and the benchmark driver; run it without
// arguments for the command line.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "host/Benchmark.h"
#include "host/DialogDriver.h"
#include "host/DialogsCheck.h"
#include "host/EventLog.h"
#include "host/HostServices.h"
#include "host/HostWindow.h"
#include "host/NetBenchmark.h"
#include "host/Options.h"
#include "host/OutputDevice.h"
#include "host/Player.h"
#include "host/PluginLibrary.h"
#include "host/Rewrite.h"
#include "host/Scan.h"
#include "host/StoredSettings.h"

namespace {

int fail(EventLog& log, int code, const std::string& reason) {
    log.write(eventText("exit", code));
    std::fprintf(stderr, "tarvoxhost: %s\n", reason.c_str());
    return code;
}

int run(const Options& options) {
    EventLog log;
    if (!options.eventsPath.empty() && !log.open(options.eventsPath)) {
        return fail(log, exitcode::kHostFailure, "cannot create " + options.eventsPath);
    }

    DeviceSettings deviceSettings;
    deviceSettings.drain = options.drain;
    deviceSettings.speed = options.speed;
    deviceSettings.latencyMs = options.latencyMs;
    deviceSettings.failOpenFrom = options.failOpenFrom;
    deviceSettings.wavPath = options.outPath;
    OutputDevice device(deviceSettings, log);
    log.setClock([&device] { return device.outputTimeMs(); });

    HostServices services({options.effects, options.visOutPath}, log);
    std::string error;
    if (!services.start(error)) {
        return fail(log, exitcode::kHostFailure, error);
    }

    // The comments are read before the plug-in loads, so that a bad tags file touches nothing.
    const bool rewrites = options.command == Command::Rewrite || options.fix || !options.comments.empty();
    RewriteJob rewriteJob;
    int rewriteJobExit = exitcode::kOk;
    if (rewrites && !makeRewriteJob(options, rewriteJob, error, rewriteJobExit)) {
        return fail(log, rewriteJobExit, error);
    }

    PluginLibrary library;
    if (!library.load(options.dllPath.empty() ? defaultPluginPath() : options.dllPath, error)) {
        return fail(log, exitcode::kNoPlugin, error);
    }
    RewriteEntry rewriteEntry = nullptr;
    if (rewrites && (rewriteEntry = findRewriteEntry(library.instance(), error)) == nullptr) {
        return fail(log, exitcode::kNoPlugin, error);
    }
    HostWindow window;
    if (!window.create(error)) {
        return fail(log, exitcode::kHostFailure, error);
    }

    PluginRecord& record = *library.record();
    record.mainWindow = window.handle();
    record.dllInstance = library.instance();
    services.install(record);
    record.outputPlugin = device.plugin();

    if (!storeSettings(options.storedValues, options.rawValues, options.keepSettings, VersionMark::WithValues,
                       error)) {
        return fail(log, exitcode::kHostFailure, error);
    }
    log.write("call init");
    record.init();
    RunResult result;
    if (options.command == Command::Bench) {
        result = runBenchmark(record, window, options);
    } else if (options.command == Command::InfoBench) {
        result = runInfoBenchmark(record, options);
    } else if (options.command == Command::NetBench) {
        result = runNetBenchmark(record, window, options);
    } else if (options.command == Command::Rewrite) {
        result = runRewriteCommand(rewriteEntry, rewriteJob);
    } else if (options.command == Command::ReplayGainScan) {
        result = runScanCommand(library.instance(), options);
    } else if (options.command == Command::InfoDialog || options.command == Command::Config ||
               options.command == Command::About || options.command == Command::DialogProbe) {
        result = runDialogCommand(record, window, log, options);
    } else {
        // Declared before the player, so that a rewrite still under way when the play ends is
        // waited for after the player is gone and before quit.
        std::optional<RewriteWorker> rewriter;
        if (rewriteEntry != nullptr) {
            rewriter.emplace(rewriteEntry, rewriteJob, log);
        }
        // The info dialogs of --at T:infodlg and the steps that drive them; they may outlive the
        // play until the steps are done.
        std::optional<DialogDriver> dialogs;
        if (options.command == Command::Play) {
            dialogs.emplace(record, window, log, options);
        }
        Player player(record, window, services, log, options, rewriter ? &*rewriter : nullptr,
                      dialogs ? &*dialogs : nullptr);
        switch (options.command) {
        case Command::Play:
            result = player.play();
            break;
        case Command::Info:
            result = player.info();
            break;
        default:
            result = player.cycles();
            break;
        }
    }
    log.write("call quit");
    record.quit();
    device.closeIfLeftOpen();
    if (options.dumpSettings) {
        for (const std::string& line : storedSettingLines()) {
            std::printf("%s\n", line.c_str());
        }
    }

    const std::string faults = log.errorSummary();
    if (!faults.empty()) {
        std::fprintf(stderr, "tarvoxhost: plug-in faults recorded: %s\n", faults.c_str());
    }
    if (result.exitCode != exitcode::kOk) {
        return fail(log, result.exitCode, result.reason);
    }
    log.write(eventText("exit", 0));
    return exitcode::kOk;
}

// The arguments after the program name, converted from the wide command line.
std::vector<std::string> narrowArguments(int argc, wchar_t** argv, UINT codePage) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const int bytes = WideCharToMultiByte(codePage, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(bytes > 0 ? bytes : 1), '\0');
        WideCharToMultiByte(codePage, 0, argv[i], -1, arg.data(), bytes, nullptr, nullptr);
        arg.resize(arg.size() - 1);
        args.push_back(arg);
    }
    return args;
}

// File names reach the plug-in and the C library in the ANSI code page, as the player passes
// them. The values stored with --set, the comments of a rewrite (and the tags files' names), the
// file's name for the rewrite entry, which takes it in wide form, and the dialog steps (captions
// and control texts) come from a second reading in UTF-8, so that text outside the ANSI code page
// arrives as it was given.
ParseResult parseArguments(int argc, wchar_t** argv) {
    ParseResult parsed = parseCommandLine(narrowArguments(argc, argv, CP_ACP));
    if (!parsed.error.empty()) {
        return parsed;
    }
    ParseResult faithful = parseCommandLine(narrowArguments(argc, argv, CP_UTF8));
    parsed.error = faithful.error;
    parsed.options.storedValues = std::move(faithful.options.storedValues);
    parsed.options.rawValues = std::move(faithful.options.rawValues);
    parsed.options.comments = std::move(faithful.options.comments);
    parsed.options.fileUtf8 = std::move(faithful.options.file);
    parsed.options.filesUtf8 = std::move(faithful.options.files);
    parsed.options.steps = std::move(faithful.options.steps);
    return parsed;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // dialogs-check loads the DLL as data only, so none of the player's set-up applies to it, and it
    // reads its own command line.
    if (argc >= 2 && std::wstring(argv[1]) == L"dialogs-check") {
        return runDialogsCheck(std::vector<std::wstring>(argv + 2, argv + argc));
    }
    const ParseResult parsed = parseArguments(argc, argv);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "tarvoxhost: %s (run without arguments for usage)\n", parsed.error.c_str());
        return exitcode::kUsage;
    }
    if (parsed.options.command == Command::Usage || parsed.options.command == Command::Help) {
        std::fputs(usageText(), stdout);
        return parsed.options.command == Command::Help ? exitcode::kOk : exitcode::kUsage;
    }
    try {
        return run(parsed.options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvoxhost: host failure: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "tarvoxhost: host failure\n");
    }
    return exitcode::kHostFailure;
}
