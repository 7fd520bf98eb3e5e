#pragma once

#include <string_view>

#include "host/host.h"
#include "plugin/window.h"

namespace vantrel {

/// The host's filter base: what a filter plug-in is given by the host it runs in.
class PluginFilter {
 public:
  /// `host` and `windowLoader` must outlive the filter.
  PluginFilter(Host& host, WindowLoader& windowLoader) : host_(host), windowLoader_(windowLoader) {}
  virtual ~PluginFilter() = default;
  PluginFilter(const PluginFilter&) = delete;
  PluginFilter& operator=(const PluginFilter&) = delete;

  /// Called once after the host has loaded the plug-in.
  virtual void initPlugin() = 0;
  /// Called each time the user runs the plug-in; `menuName` is the host's menu entry.
  virtual long filterImage(std::string_view menuName) = 0;

  Host& host() { return host_; }
  /// The toolkit's loader for the plug-in's interface files.
  WindowLoader& windowLoader() { return windowLoader_; }

 private:
  Host& host_;
  WindowLoader& windowLoader_;
};

}  // namespace vantrel
