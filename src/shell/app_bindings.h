// What the page may call, and the shell's callbacks into the App.
#pragma once

#include "app/app.h"
#include "app/shell.h"
#include "shell/bridge.h"

namespace velmo {

// Binds every bound method of the App that this build has to `bridge`.
void bindApp(Bridge& bridge, App& app);

// The shell's callbacks: lifecycle to the App, page calls to `bridge`, a second launch shows the
// window.
ShellHooks makeShellHooks(App& app, Bridge& bridge);
// The same with a bridge of its own holding every bound method of `app`.
ShellHooks makeShellHooks(App& app);

}  // namespace velmo
