// tarvoxhost: a stand-in for the media player. It loads the input plug-in DLL, fills in the
// player's slots of the plug-in record (main window, instance, visualisation, effects, stream
// information, output device) and drives playback from its own main window and message loop.
// It is the demo, the end-to-end test driver and the benchmark driver; run it without
// arguments for the command line.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "host/EventLog.h"
#include "host/HostServices.h"
#include "host/HostWindow.h"
#include "host/Options.h"
#include "host/OutputDevice.h"
#include "host/Player.h"
#include "host/PluginLibrary.h"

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

    PluginLibrary library;
    if (!library.load(options.dllPath.empty() ? defaultPluginPath() : options.dllPath, error)) {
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

    log.write("call init");
    record.init();
    Player player(record, window, services, log, options);
    RunResult result;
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
    log.write("call quit");
    record.quit();
    device.closeIfLeftOpen();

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

}  // namespace

int main(int argc, char** argv) {
    const ParseResult parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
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
