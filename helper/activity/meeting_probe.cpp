#include <algorithm>

#include "helper/activity/audio_activity.h"
#include "helper/activity/meeting_rules.h"
#include "helper/core/emit.h"
#include "helper/core/entries.h"
#include "helper/core/fail.h"
#include "helper/core/settings.h"
#include "platform/accessibility/accessibility.h"
#include "platform/applications/applications.h"

namespace vesko {
namespace {

constexpr size_t kMaxWindows = 20;
constexpr size_t kMaxTitleBytes = 512;

// The running applications, read once per run and only when a label needs
// them: reading them walks every process of the system.
class RunningApplications {
 public:
  std::vector<const platform::RunningApplication*> withIdentifier(const std::string& id) {
    if (!read_) {
      list_ = platform::applications().all();
      read_ = true;
    }
    std::vector<const platform::RunningApplication*> out;
    for (auto& app : list_)
      if (app.identifier == id)
        out.push_back(&app);
    return out;
  }

 private:
  bool read_ = false;
  std::vector<platform::RunningApplication> list_;
};

std::vector<std::string> windowTitles(const std::string& bundleID, RunningApplications& running) {
  std::vector<std::string> titles;
  auto& ax = platform::accessibility();
  if (!ax.isProcessTrusted())
    return titles;
  for (auto* app : running.withIdentifier(bundleID)) {
    auto windows = ax.windowTitles(app->pid, kMaxWindows);
    if (!windows)
      continue;
    for (auto& t : *windows) {
      if (!t || t->empty() || t->size() > kMaxTitleBytes)
        continue;
      titles.push_back(*t);
    }
  }
  return titles;
}

}  // namespace

void runMeetingProbe() {
  std::vector<std::string> inputs, outputs;
  {
    platform::AudioReadBatch batch;  // both lists from one state of the server
    inputs = inputProcessBundleIDs().value_or(std::vector<std::string>{});
    outputs = outputProcessBundleIDs().value_or(std::vector<std::string>{});
  }
  std::vector<std::string> labels;
  for (auto* list : {&inputs, &outputs})
    for (auto& l : *list)
      if (std::find(labels.begin(), labels.end(), l) == labels.end())
        labels.push_back(l);

  RunningApplications running;
  json::Array applications;
  for (auto& label : labels) {
    if (!activity::labelMayNameApplication(label))
      continue;
    std::string lookup = activity::applicationLookupID(label);
    if (!platform::applications().launchersShow(lookup))
      continue;  // none of its applications can be regular
    for (auto* app : running.withIdentifier(lookup)) {
      if (app->terminated || app->activationPolicy != platform::ActivationPolicy::kRegular)
        continue;
      applications.emplace_back(json::Object{{"bundleIdentifier", lookup},
                                             {"processIdentifier", int64_t(app->pid)},
                                             {"audioBundleIdentifier", label}});
    }
  }

  activity::BrowserTitles titles;
  for (auto& label : labels) {
    if (!activity::isBrowserLabel(label))
      continue;
    auto list = windowTitles(label, running);
    if (!list.empty())
      titles.emplace_back(label, std::move(list));
  }

  json::Object titleMap;
  for (auto& [label, list] : titles)
    titleMap.emplace_back(label, json::stringArray(list));
  std::string verdict = activity::meetingVerdict(labels, titles, inputs);
  emitJSON({{"v", helperProtocolVersion},
            {"kind", "meeting-probe"},
            {"applications", std::move(applications)},
            {"inputProcesses", json::stringArray(inputs)},
            {"outputProcesses", json::stringArray(outputs)},
            {"browserWindowTitles", std::move(titleMap)},
            {"verdict", verdict}});
  exitProcess(0);
}

}  // namespace vesko
