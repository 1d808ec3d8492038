/*
 * Copies of a Responder share one Slot, whose atomic flag lets the first answer through to the
 * callback and drops later ones, whichever thread they come from. When the last copy goes, the
 * Slot's destructor sends a rejection unless an answer came first. Process exit flushes logs and
 * standard streams by hand, because _Exit does not.
 */
#include <atomic>
#include <cstdio>

#include <spdlog/spdlog.h>

#include "shell/shell.hpp"

namespace pellax_shell {

struct Responder::Slot {
    Deliver deliver;
    std::atomic<bool> done{false};

    void answer(bool ok, std::string text) {
        // Test and set are one step, so two racing threads cannot both deliver.
        if (done.exchange(true)) return;
        if (deliver) deliver(ok, std::move(text));
    }
    ~Slot() { answer(false, "command ended without an answer"); }
};

Responder Responder::make(Deliver deliver) {
    Responder r;
    r.slot_ = std::make_shared<Slot>();
    r.slot_->deliver = std::move(deliver);
    return r;
}

void Responder::resolve(const nlohmann::json& value) const {
    resolve_json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Responder::resolve_json(std::string json_text) const {
    if (slot_) slot_->answer(true, std::move(json_text));
}

void Responder::reject(std::string text) const {
    if (slot_) slot_->answer(false, std::move(text));
}

bool Responder::answered() const { return slot_ && slot_->done.load(); }

[[noreturn]] void exit_process(int code) {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    std::fflush(stderr);
    // Poll, refresh and accept threads may still run; static destructors must not race them.
    std::_Exit(code);
}

}  // namespace pellax_shell
