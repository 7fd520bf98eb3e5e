#pragma once

#include <memory>
#include <string_view>

#include "plugin/GUIcontroller.h"
#include "plugin/plugin_filter.h"

namespace vantrel {

/// The plug-in's entry: each run opens a fresh control window.
class vantrelFilter : public PluginFilter {
 public:
  using PluginFilter::PluginFilter;

  /// Does nothing.
  void initPlugin() override;
  /// Ignores its argument and returns 0. Opens a new control window; the previous
  /// controller is destroyed, so its window closes and it observes nothing any more.
  long filterImage(std::string_view menuName) override;

  /// The controller of the latest run; null before the first.
  std::unique_ptr<GUIcontroller> myController;
};

}  // namespace vantrel
