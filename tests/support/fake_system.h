#pragma once

// One recording fake for the children the installer starts through TheSystem(): every
// command is kept, in order, and answered by the first rule that takes it; a command no
// rule takes succeeds with no output (or runs for real, when asked). The machine as it was
// before comes back when the fake goes.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/Util/base/process.h"
#include "pkg/Util/base/system.h"

namespace Util::testing_support {

class FakeSystem {
 public:
  using Line = std::vector<std::string>;  // the program, then its arguments
  using Answer = std::function<process::Result(const process::Command&)>;
  using Match = std::function<bool(const process::Command&)>;

  // An answer: the program failed with `status` ("exit status N"), its output `output`.
  static process::Result Exit(int status, std::string output = "") {
    if (status == 0) return process::Result{std::move(output), {}, 0};
    return process::Result{std::move(output), Errorf("exit status {}", status), status};
  }

  FakeSystem() : saved_(TheSystem()) {
    TheSystem().run = [state = state_](const process::Command& c) { return state->run(c); };
    TheSystem().start = [state = state_](const process::Command& c) { return state->start(c); };
  }
  ~FakeSystem() {
    TheSystem().run = saved_.run;
    TheSystem().start = saved_.start;
  }
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  // Commands whose program and leading arguments are `prefix` ("sudo" counted as the
  // program) get the answers in turn; once they are used up, such a command goes on to the
  // later rules as if this one were not there. A side effect, such as a file the real
  // program would write, goes in an Answer.
  FakeSystem& On(Line prefix, std::vector<process::Result> answers) {
    auto queue = std::make_shared<std::deque<process::Result>>(answers.begin(), answers.end());
    Match starts = Starts(std::move(prefix));
    return On([queue, starts](const process::Command& c) { return !queue->empty() && starts(c); },
              [queue](const process::Command&) {
                process::Result r = queue->front();
                queue->pop_front();
                return r;
              });
  }
  // Commands with this prefix get `answer`, every time.
  FakeSystem& On(Line prefix, process::Result answer) {
    return On(Starts(std::move(prefix)),
              [answer = std::move(answer)](const process::Command&) { return answer; });
  }
  FakeSystem& On(Line prefix, Answer answer) {
    return On(Starts(std::move(prefix)), std::move(answer));
  }
  FakeSystem& On(Match match, Answer answer) {
    state_->rules.push_back({std::move(match), std::move(answer)});
    return *this;
  }
  // Commands with this prefix run for real.
  FakeSystem& Real(Line prefix) { return On(std::move(prefix), process::RunProcess); }
  // Every command no rule takes runs for real instead of succeeding.
  FakeSystem& RealOtherwise() {
    state_->otherwise = process::RunProcess;
    return *this;
  }
  // Programs started and left running: really started, or answered with this process id.
  FakeSystem& StartForReal() {
    state_->starter = process::StartProcess;
    return *this;
  }

  // Whether the command's program and leading arguments are `prefix`.
  static Match Starts(Line prefix) {
    return [prefix = std::move(prefix)](const process::Command& c) {
      const Line all = LineOf(c);
      return all.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), all.begin());
    };
  }
  static Line LineOf(const process::Command& c) {
    Line all{c.program};
    all.insert(all.end(), c.args.begin(), c.args.end());
    return all;
  }

  // What was asked, in order: run and started commands alike.
  const std::vector<process::Command>& Commands() const { return state_->commands; }
  std::vector<Line> Lines() const {
    std::vector<Line> lines;
    for (const auto& c : state_->commands) lines.push_back(LineOf(c));
    return lines;
  }
  // The standard input texts given, in order.
  std::vector<std::string> Inputs() const {
    std::vector<std::string> inputs;
    for (const auto& c : state_->commands) {
      if (c.input) inputs.push_back(*c.input);
    }
    return inputs;
  }
  void Clear() { state_->commands.clear(); }

 private:
  struct State {
    std::vector<std::pair<Match, Answer>> rules;
    Answer otherwise = [](const process::Command&) { return process::Result{}; };
    std::function<process::Started(const process::Command&)> starter = [](const process::Command&) {
      return process::Started{std::int64_t{4242}};
    };
    std::vector<process::Command> commands;

    process::Result run(const process::Command& c) {
      commands.push_back(c);
      for (auto& [match, answer] : rules) {
        if (match(c)) return answer(c);
      }
      return otherwise(c);
    }
    process::Started start(const process::Command& c) {
      commands.push_back(c);
      return starter(c);
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  System saved_;
};

}  // namespace Util::testing_support
