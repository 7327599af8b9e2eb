// The Play, Stop, Back and Record buttons the greeting forms share. A recording stays in
// memory until the form keeps it, and until then Play and Back play the recording, so the
// user hears what was just recorded before keeping it.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "tessaly/greeting_recorder.h"

class QToolButton;
class QWidget;

namespace orvelin::media {
class AlsaPlayer;
}

namespace tessaly {

enum class GreetingButton { Play, Stop, Back, Record };

class GreetingPlayer {
  public:
    explicit GreetingPlayer(const std::string& device = "default");
    ~GreetingPlayer();  // Halt()
    GreetingPlayer(const GreetingPlayer&) = delete;
    GreetingPlayer& operator=(const GreetingPlayer&) = delete;

    // Play: the recording not yet kept, else `file` (nothing when empty or unreadable).
    void Play(const std::string& file);
    // Back: ends a recording; a greeting that plays starts over.
    void Back(const std::string& file);
    // Stop: ends playing and recording.
    void Halt();
    // Record: drops a recording not yet kept and starts anew. 0, or an errno value.
    int Record();
    bool Recording() const { return recorder_->Recording(); }
    // A recording was started since the last Keep or Drop.
    bool HasRecording() const { return pending_; }
    // Ends the recording and writes it to `path`; it is no longer pending either way.
    GreetingRecorder::SaveResult Keep(const std::string& path);
    void Drop() { pending_ = false; }
    // One of the buttons pressed, acting on `file`; Record is the form's own (`record`),
    // since each form decides where a recording goes.
    void Press(GreetingButton button, const std::string& file,
               const std::function<void()>& record);

  private:
    std::unique_ptr<orvelin::media::AlsaPlayer> player_;
    std::unique_ptr<GreetingRecorder> recorder_;
    bool pending_ = false;
};

// The four buttons, named and labelled "Play", "Stop", "Back" and "Record", in that order,
// each calling `pressed` with its own action.
std::array<QToolButton*, 4> greetingButtons(QWidget* parent,
                                            const std::function<void(GreetingButton)>& pressed);

}  // namespace tessaly
