// What every virtual device may share: the log of the requests it did not
// take, and the hex form in which logs show bytes.
#include "sim/sim-device.h"

#include <cstdio>

std::vector<std::string> sim_logged_device_t::unknown_commands() const
{
    std::lock_guard<std::mutex> g(lock_);
    return unknown_;
}

void sim_logged_device_t::set_unknown_hook(const std::function<void(const std::string &)> &hook)
{
    std::lock_guard<std::mutex> g(lock_);
    hook_ = hook;
}

void sim_logged_device_t::note_unknown(const std::string &request, const char *why)
{
    std::string entry = std::string(why) + ": '" + request + "'";
    std::function<void(const std::string &)> hook;
    {
        std::lock_guard<std::mutex> g(lock_);
        unknown_.push_back(entry);
        hook = hook_;
    }
    if (hook)
        hook(entry);
}

std::string sim_hex_text(const uint8_t *p, size_t n)
{
    std::string out;
    char hex[4];
    for (size_t i = 0; i < n; i++)
    {
        snprintf(hex, sizeof(hex), "%02X", p[i]);
        if (i > 0)
            out += ' ';
        out += hex;
    }
    return out;
}
