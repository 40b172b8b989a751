// Text personality: a message ends at the terminator byte (or, without one, when the line has
// been quiet for a while); the answer comes from the generator, the table or the default.
#include "engine.hpp"

namespace rksim {

void serve_text(Engine& e) {
    const TextConfig& c = e.cfg.text;
    Line& line = e.line;
    long long answers = 0;
    for (;;) {
        Bytes msg;
        msg.push_back(*line.read_byte(kNever));
        bool terminated = c.terminator && msg.back() == *c.terminator;
        while (!terminated && msg.size() < c.max_message) {
            auto b = line.read_byte(c.terminator ? kNever : after_ms(c.gap_ms));
            if (!b) break;
            msg.push_back(*b);
            terminated = c.terminator && *b == *c.terminator;
        }
        std::string cmd(msg.begin(), msg.end() - (terminated ? 1 : 0));
        e.set_last_request(msg);
        e.upd([](Stats& s) { ++s.messages_rx; });
        e.logf("text: got %zu bytes", msg.size());

        std::optional<std::string> ans;
        bool raw = false;  // echo goes back exactly as it came
        if (c.generator) ans = c.generator(cmd);
        if (!ans && !c.silent.count(cmd)) {
            auto it = c.answers.find(cmd);
            if (it != c.answers.end()) {
                ans = it->second;
            } else {
                switch (c.default_mode) {
                case TextConfig::Default::Echo:
                    ans = std::string(msg.begin(), msg.end());
                    raw = true;
                    break;
                case TextConfig::Default::Fixed: ans = c.default_answer; break;
                case TextConfig::Default::Silent: break;
                }
            }
        }
        if (!ans) {
            e.logf("text: no answer");
            continue;
        }
        Bytes out(ans->begin(), ans->end());
        if (!raw && c.append_terminator && c.terminator) out.push_back(*c.terminator);
        e.set_last_answer(out);
        line.sleep_ms(c.answer_delay_ms);
        e.write_message(out, answers++, c.piece_size, c.piece_pause_ms);
        e.upd([](Stats& s) { ++s.answers_tx; });
        e.logf("text: answered %zu bytes", out.size());
    }
}

}  // namespace rksim
