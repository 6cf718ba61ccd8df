/*
 * Turns installation steps into text names and back by searching one shared table, so the two
 * directions cannot disagree.
 */
#include "updater/install/install_step.h"

namespace korvanta::updater {
namespace {

// A step added to the enum needs a row here: without one it is named "?", and no text leads back
// to it.
constexpr std::pair<InstallStep, std::string_view> kNames[] = {
    {InstallStep::Downloaded, "downloaded"}, {InstallStep::Verified, "verified"},
    {InstallStep::Unpacked, "unpacked"},     {InstallStep::Checked, "checked"},
    {InstallStep::Durable, "durable"},       {InstallStep::MovedAside, "moved-aside"},
    {InstallStep::Swapped, "swapped"},       {InstallStep::Finished, "finished"},
    {InstallStep::RollingBack, "rolling-back"},
};

}  // namespace

std::string_view step_name(InstallStep step) {
  for (const auto& [s, name] : kNames)
    if (s == step) return name;
  return "?";
}

std::optional<InstallStep> step_named(std::string_view name) {
  for (const auto& [s, n] : kNames)
    if (n == name) return s;
  return std::nullopt;
}

}  // namespace korvanta::updater
