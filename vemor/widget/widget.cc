/*
 * Binds the lifetime of the plug-in library to a single handle, where null means closed. Opening
 * loads the file and then resolves its symbols, and only when both succeed does the handle stay
 * set. WidgetC tests that state before it opens or closes, while its actions are held separately
 * and reach the engine through the process-wide entry points.
 */
#include "vemor/widget/widget.h"

#include <cstdio>
#include <cstdlib>

#include "vemor/widget/c_layer.h"
#include "vemor/widget/callbacks.h"
#include "vemor/widget/chains.h"

namespace vemor::widget {

engineC::~engineC() { close(); }

base::Status engineC::open(const std::string& libName) {
  CText name = CopyCText(libName);
  char* err = nullptr;
  libHdl = cLibOpen(name.get(), &err);
  if (libHdl == nullptr) {
    std::string text = "wrapper.open: load library " + libName + "failed, " + CopyText(err);
    std::free(err);
    return base::Status(std::move(text));
  }
  // Yields the name of a symbol that did not resolve, or null when the table is complete. On
  // failure both handle and table are reset, so a later open starts from the closed state.
  if (const char* missing = loadWrapperSym(libHdl, &err)) {
    std::string text =
        std::string("wrapper.open: load symbol ") + missing + " failed, " + CopyText(err);
    std::free(err);
    cLibClose(libHdl);
    libHdl = nullptr;
    clearWrapperSym();
    return base::Status(std::move(text));
  }
  std::free(err);
  return base::Status();
}

void engineC::close() {
  if (libHdl == nullptr) return;
  // Cleared before the library is unloaded, so the table never points into unmapped code.
  clearWrapperSym();
  (void)cLibClose(libHdl);
  libHdl = nullptr;
}

WidgetC::WidgetC(ActionOptions options) : actions_(std::move(options)) {}

WidgetC::~WidgetC() { Close(); }

void WidgetC::Close() {
  // Makes a repeated Close harmless, including the destructor's after an explicit one.
  if (!engine_.is_open()) return;
  async_tags::FreeAll();
  engine_.close();
}

base::Status WidgetC::Open() { return OpenPath(kLibName); }

base::Status WidgetC::OpenPath(const std::string& lib_name) {
  if (engine_.is_open()) return base::Status("wrapper.open: library already open");
  return engine_.open(lib_name);
}

base::Status WidgetC::Register(instance::ActionRegistry& registry) {
  return actions_.Register(registry);
}

std::string WidgetC::Version() { return engineVersion(); }

std::unique_ptr<WidgetInner> NewWidget(const std::string& plugin, ActionOptions options) {
  if (plugin == "c") return std::make_unique<WidgetC>(std::move(options));
  if (plugin == "go") return NewWidgetGo();
  std::fputs(kPluginUsage, stdout);
  std::fflush(stdout);
  std::exit(0);
}

}  // namespace vemor::widget
