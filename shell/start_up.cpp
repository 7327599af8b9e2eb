#include "shell/start_up.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "capi/capi.h"
#include "platform/affinity.h"
#include "platform/app_runtime.h"
#include "platform/message_box.h"
#include "platform/service_manager.h"
#include "platform/single_instance.h"
#include "settings/option_bits.h"
#include "settings/settings_log.h"
#include "settings/settings_store.h"
#include "xbase/engine.h"

namespace orvelin::shell {

namespace {

bool g_headless = false;

void logLine(const std::string& line) {
    capi::WriteCapiLog(line);
    if (g_headless) std::fprintf(stderr, "orvelin: %s\n", line.c_str());
}

void engineBox(const char* caption, const char* text, int) {
    platform::messageBox(text ? text : "", caption ? caption : "", platform::BoxButtons::Ok,
                         platform::BoxIcon::Error);
}

bool serviceOptionSet() {
    return settings::HasOption(settings::GetOptions(), settings::OptionBits::RunAsService);
}

}  // namespace

const char kSecondInstanceText[] =
    "You are trying to start a second instance of Orvelin\nwhile the program is currently "
    "running. Activate the\nprogram by clicking at the icon in the system tray.\n\nIf you "
    "think this is an error condition you should\nreboot your computer to correct the problem.";

std::string serviceRunningText(const std::string& instance) {
    return "Orvelin is running as a service for this user. The service has no window\n"
           "and no icon in the system tray.\n\nTo use Orvelin on the desktop, stop the "
           "service first:\n\n    systemctl stop orvelin@" +
           instance +
           "\n\nthen start Orvelin again and untick \"Run as service\" in the options\n"
           "to keep the service from starting at boot.";
}

void AppTrace(const std::string& text) {
    logLine(text);
}

bool RegisterAsServiceProcess() {
    AppTrace("RegisterAsServiceProcess: the service manager runs this process; nothing to register");
    return true;
}

bool UnregisterAsServiceProcess() {
    AppTrace("UnregisterAsServiceProcess: the service manager runs this process; nothing to unregister");
    return true;
}

client::ServiceHooks serviceHooks() {
    auto manager = std::make_shared<platform::ServiceManager>();
    client::ServiceHooks hooks;
    hooks.install = [manager] { return manager->InstallService(); };
    hooks.disable = [manager] { return manager->DisableService(); };
    hooks.queryAutoStart = [manager] { return manager->QueryServiceAutoStart(); };
    hooks.registerProcess = [](bool on) {
        if (on) RegisterAsServiceProcess();
        else UnregisterAsServiceProcess();
    };
    return hooks;
}

int OwlMain(int& argc, char** argv, bool serviceFlag, const MainWindowFactory& makeMainWindow) {
    // A service has no desktop to show anything on, whatever its environment says.
    if (serviceFlag) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Whether boxes can be shown is known before the application object exists: the
    // platform is chosen from the environment alone.
    platform::chooseHeadlessPlatform();
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    g_headless = qpa && (std::string(qpa) == "offscreen" || std::string(qpa) == "minimal");
    platform::setMessageLogSink(logLine);

    AppTrace("Starting app");
    // The lock lives as long as this call: the kernel drops it with the process, however
    // the process ends, so a crash leaves nothing stale behind.
    using Lock = platform::SingleInstanceLock;
    const std::string lockPath = Lock::defaultPath();
    const std::string serviceMarker = Lock::serviceMarkerPath(lockPath, geteuid());
    Lock instance;
    const auto locked = instance.acquire(lockPath);
    if (locked != Lock::Result::Acquired) {
        platform::AppRuntime runtime(argc, argv);  // the box needs the application
        if (locked == Lock::Result::HeldElsewhere) {
            // The usual text points to a tray icon, which this user's own service does not
            // have: say what does work.
            const bool ownService = Lock().acquire(serviceMarker) == Lock::Result::HeldElsewhere;
            platform::messageBoxInFront(ownService
                                            ? serviceRunningText(platform::serviceInstanceName())
                                            : std::string(kSecondInstanceText));
        } else
            platform::messageBox(instance.error(), "Orvelin", platform::BoxButtons::Ok,
                                 platform::BoxIcon::Error);
        return 1;
    }
    Lock serviceHeld;
    if (serviceFlag && serviceHeld.acquire(serviceMarker) != Lock::Result::Acquired)
        AppTrace("Service marker not taken: " + serviceHeld.error());
    settings::SetSettingsLogSink([](std::string_view line) { logLine(std::string(line)); });
    error4setHook(engineBox);
    settings::EnsureSettingsKeys();

    // Threads inherit the mask: nothing may have started one yet.
    platform::setProcessAffinity(platform::systemAffinityOps(), AppTrace);

    StartContext context;
    context.serviceProcess = serviceFlag || serviceOptionSet();
    if (context.serviceProcess) RegisterAsServiceProcess();
    else context.comInitialized = true;

    int rc = 0;
    {
        platform::AppRuntime runtime(argc, argv);
        context.runtime = &runtime;
        context.headless = runtime.headless();
        g_headless = context.headless;

        AppTrace("Entering Run Loop");
        std::unique_ptr<MainWindow> window = makeMainWindow(context);
        runtime.setTerminateHandler([&window] { window->closeForEnd(); });
        rc = runtime.exec();
        runtime.setTerminateHandler({});
        AppTrace("Exited Run Loop");
        if (serviceFlag || serviceOptionSet()) UnregisterAsServiceProcess();
        // The windows go with the speech object and the closing-down box, then the application.
        window.reset();
    }
    return rc;
}

}  // namespace orvelin::shell
