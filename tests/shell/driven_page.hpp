#pragma once
// The real program with the real chat page (tests/desktop/driven_program.cpp) started in a
// virtual session, its page driven as a person would use it: scripts run in the page over the
// program's standard input and output, their answers read back as JSON.
#include "virtual_session.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace korvel::testing {

class DrivenPage {
 public:
  // `arguments` follow the program's name; `server` is the signaling server the page talks to.
  DrivenPage(VirtualSession& session, const std::string& server, const std::vector<std::string>& arguments = {});
  ~DrivenPage();
  DrivenPage(const DrivenPage&) = delete;
  DrivenPage& operator=(const DrivenPage&) = delete;

  Process& process() { return process_; }
  // How many times the page has finished loading so far.
  int loads();
  bool loaded(int count, std::chrono::milliseconds limit = 60s);

  // Runs `body` (the body of an async function) in the page: what it returned, or an object with
  // "error" when it threw, the page was not there, or no answer came within 20 s.
  nlohmann::json evaluate(const std::string& body);
  // Asks `body` every 200 ms until it returns something other than null or false: that value,
  // or null when the time ran out.
  nlohmann::json wait_for(const std::string& body, std::chrono::milliseconds limit = 60s);

 private:
  void read_answers();

  Process process_;
  int input_ = -1;
  int output_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::uint64_t, nlohmann::json> answers_;
  int loads_ = 0;
  std::uint64_t next_id_ = 1;
};

}  // namespace korvel::testing
