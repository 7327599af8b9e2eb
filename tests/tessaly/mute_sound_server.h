// A private sound server whose only microphone is suspended: a capture through it opens and
// then gets no sound at all, and once the server is killed its next read fails. While one
// exists, this process's PULSE_SERVER names it (ALSA's "pulse" and "default" reach it).
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace orvelin::test {

class MuteSoundServer {
  public:
    MuteSoundServer() {
        char dir[] = "/tmp/mute-sound-XXXXXX";
        if (!mkdtemp(dir)) return;
        dir_ = dir;
        const std::string socket = dir_ + "/native";
        if (const char* old = std::getenv("PULSE_SERVER")) old_ = old;
        pid_ = fork();
        if (pid_ == 0) {
            setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
            const std::string native = "module-native-protocol-unix auth-anonymous=1 socket=" + socket;
            execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                   "--disallow-exit", "--use-pid-file=no", "--log-target=file:/dev/null", "-L",
                   native.c_str(), "-L", "module-null-source source_name=mute", nullptr);
            _exit(127);
        }
        struct stat st {};
        for (int i = 0; i < 100 && pid_ > 0 && stat(socket.c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (stat(socket.c_str(), &st) != 0) return;
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        const std::string suspend = "pactl suspend-source mute 1 && pactl set-default-source mute";
        ready_ = std::system(suspend.c_str()) == 0;
    }
    ~MuteSoundServer() {
        kill();
        if (old_) {
            setenv("PULSE_SERVER", old_->c_str(), 1);
        } else {
            unsetenv("PULSE_SERVER");
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    MuteSoundServer(const MuteSoundServer&) = delete;
    MuteSoundServer& operator=(const MuteSoundServer&) = delete;

    // The server runs and its microphone is suspended (false without pulseaudio and pactl).
    bool ready() const { return ready_; }
    // Ends the server at once, as a crash would: open captures lose it mid-stream.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    std::string dir_;
    std::optional<std::string> old_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace orvelin::test
