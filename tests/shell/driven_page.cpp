#include "driven_page.hpp"

#include <signal.h>
#include <unistd.h>

namespace korvel::testing {

using Json = nlohmann::json;

DrivenPage::DrivenPage(VirtualSession& session, const std::string& server, const std::vector<std::string>& arguments) {
  // A program that ended closes its input: writing to it must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> argv = {KORVEL_DRIVEN_PROGRAM};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process_ = session.start_piped(argv, {"KORVEL_DRIVEN_SERVER=" + server}, input_, output_);
  if (output_ >= 0) reader_ = std::thread([this] { read_answers(); });
}

DrivenPage::~DrivenPage() {
  if (input_ >= 0) ::close(input_);  // the program ends when its input does
  process_.wait_for_exit(10s);
  process_.stop();
  if (reader_.joinable()) reader_.join();
  if (output_ >= 0) ::close(output_);
}

void DrivenPage::read_answers() {
  std::string pending;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const Json record = Json::parse(pending.substr(0, end), nullptr, false);
      pending.erase(0, end + 1);
      if (!record.is_object()) continue;  // the program's own output
      std::lock_guard guard(lock_);
      if (record.value("event", "") == "load-finished") {
        ++loads_;
      } else if (record.contains("id") && record["id"].is_number_unsigned()) {
        answers_[record["id"].get<std::uint64_t>()] = record;
      }
      changed_.notify_all();
    }
  }
  std::lock_guard guard(lock_);
  changed_.notify_all();
}

int DrivenPage::loads() {
  std::lock_guard guard(lock_);
  return loads_;
}

bool DrivenPage::loaded(int count, std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, limit, [&] { return loads_ >= count; });
}

Json DrivenPage::evaluate(const std::string& body) {
  std::uint64_t id = 0;
  {
    std::lock_guard guard(lock_);
    id = next_id_++;
  }
  const std::string line = Json({{"id", id}, {"script", body}}).dump() + "\n";
  if (input_ < 0 || ::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return Json({{"error", "the program is not there"}});
  }
  std::unique_lock guard(lock_);
  if (!changed_.wait_for(guard, 20s, [&] { return answers_.contains(id); })) {
    return Json({{"error", "no answer from the page"}});
  }
  Json record = std::move(answers_[id]);
  answers_.erase(id);
  if (record.contains("error")) return Json({{"error", record["error"]}});
  return record.value("value", Json());
}

Json DrivenPage::wait_for(const std::string& body, std::chrono::milliseconds limit) {
  Json value;
  wait_until(
      [&] {
        value = evaluate(body);
        // An answer that did not come (the page reloading, say) is asked again.
        const bool failed = value.is_object() && value.size() == 1 && value.contains("error");
        if (failed) value = nullptr;
        return !value.is_null() && value != false;
      },
      limit);
  return value == false ? Json() : value;
}

}  // namespace korvel::testing
