#include "updater/update_service.h"

namespace korvanta::updater {

UpdateService::UpdateService(UpdateSettings settings, ExecutableProvider executable, AdminRunner admin)
    : settings_(std::move(settings)), executable_(std::move(executable)), admin_(std::move(admin)) {}

const UpdateSettings& UpdateService::settings() const { return settings_; }

}  // namespace korvanta::updater
