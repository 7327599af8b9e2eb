// The record of WM_CAPI_REGISTERED: what the window thread runs once a switch-on's
// registration has answered.
#pragma once

#include <functional>

#include "platform/app_window.h"

namespace orvelin::client {

struct CapiJob : platform::MessageRecord {
    std::function<void()> run;
};

}  // namespace orvelin::client
