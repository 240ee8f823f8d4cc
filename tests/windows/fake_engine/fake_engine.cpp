/*
 * Implements the engine's C interface with a real child window and an off-screen bitmap, and notes
 * the calls in one process-wide record. A caller creates an engine, hands it to a view controller,
 * which draws a first frame at once, and then sets a frame callback and asks for a redraw. The
 * redraw is posted to the view, whose window procedure draws again and runs the callback. Options
 * and record are plain statics without locking, so calls are expected on one thread. In the DLL
 * build the options come from the environment and the record is written out when the controller is
 * destroyed.
 */
#include "tests/windows/fake_engine/fake_engine.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#ifdef VORN_FAKE_ENGINE_DLL
#define FAKE_API __declspec(dllexport)
#else
#define FAKE_API
#endif

struct VornPluginRegistrar {
    std::string name;
};

struct VornEngine {
    // Held through pointers so that a registrar already handed out keeps its address when the
    // vector grows.
    std::vector<std::unique_ptr<VornPluginRegistrar>> registrars;
    // Holds at most one pending request; deliverFrame() clears it before making the call.
    VornFrameCallback frameCallback = nullptr;
    void* frameUserData = nullptr;
};

// The frame is a memory DC with frameBitmap selected into it, and WM_PAINT copies from there.
// previousBitmap is what the DC held at first and has to be selected back before the bitmap is
// deleted.
struct VornView {
    HWND window = nullptr;
    HDC frame = nullptr;
    HBITMAP frameBitmap = nullptr;
    HGDIOBJ previousBitmap = nullptr;
};

// Owns the engine and the view. The view's window keeps a raw pointer to this object, so it must
// stay at one address until that window is gone.
struct VornViewController {
    std::unique_ptr<VornEngine> engine;
    VornView view;
};

namespace fake_engine {

namespace {

// Lies in the WM_APP range, which Windows leaves to applications, so it cannot be mistaken for a
// system message.
constexpr UINT kFrameMessage = WM_APP + 17;
constexpr wchar_t kViewClass[] = L"VornFakeEngineView";

// Reaches the options without the environment step of options(); the loader fills them and reset()
// overwrites them through here.
Options& rawOptions()
{
    static Options value;
    return value;
}

#ifdef VORN_FAKE_ENGINE_DLL
std::string utf8(const std::wstring& text)
{
    // The first call only measures, the second fills the buffer. The length is passed explicitly,
    // so no terminator is counted, and empty text gives an empty result.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                          nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), bytes, nullptr, nullptr);
    return out;
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

void loadOptionsFromEnvironment()
{
    // The environment is read on the first call only, so values changed later through options()
    // are not overwritten.
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    Options& o = rawOptions();
    const std::string fail = environment("VORN_FAKE_ENGINE_FAIL");
    // One variable picks the failure, so at most one of the two flags is set; any other value
    // leaves both off.
    o.failEngine = fail == "engine";
    o.failView = fail == "view";
    o.closeAfterFirstFrame = environment("VORN_FAKE_ENGINE_CLOSE_AFTER_FRAME") == "1";
    if (const std::string dpi = environment("VORN_FAKE_ENGINE_DPI"); !dpi.empty())
        o.dpi = static_cast<UINT>(std::atoi(dpi.c_str()));
}

// One "key=value" line per fact; arguments hex-encoded so that any byte survives.
void writeLog()
{
    // Without this variable nothing is written. Binary mode keeps each line end a single LF.
    const std::string path = environment("VORN_FAKE_ENGINE_LOG");
    if (path.empty())
        return;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return;
    const Record& r = record();
    std::fprintf(out, "assets=%s\nicu=%s\napp=%s\nentry_point_given=%d\n", utf8(r.assetsPath).c_str(),
                 utf8(r.icuDataPath).c_str(), utf8(r.appLibraryPath).c_str(), r.entryPointGiven);
    for (const std::string& argument : r.arguments)
        std::fprintf(out, "arg=%s\n", hexBytes(argument).c_str());
    std::fprintf(out, "view=%dx%d\n", r.viewWidth, r.viewHeight);
    for (const std::string& name : r.registrarNames)
        std::fprintf(out, "registrar=%s\n", name.c_str());
    for (const auto& [library, name] : r.plugins)
        std::fprintf(out, "plugin=%s %s\n", library.c_str(), name.c_str());
    std::fprintf(out, "frames=%d\nframe_callbacks=%d\nvisible_before=%d\nvisible_after=%d\nembedded=%d\n",
                 r.framesDrawn, r.frameCallbacks, r.visibleBeforeCallback, r.visibleAfterCallback, r.viewEmbedded);
    std::fprintf(out, "icon=%d\n", r.classIcon);
    std::fprintf(out, "title=%s\nwindow=%ld,%ld,%ld,%ld\n", utf8(r.titleAtCallback).c_str(), r.windowAtCallback.left,
                 r.windowAtCallback.top, r.windowAtCallback.right, r.windowAtCallback.bottom);
    std::fclose(out);
}
#else
void loadOptionsFromEnvironment() {}
void writeLog() {}
#endif

// Paints into the off-screen bitmap and only marks the window as dirty; the pixels reach it with
// the next WM_PAINT. Counts one frame at creation and one for each frame message handled.
void drawFrame(VornView& view)
{
    RECT area{};
    GetClientRect(view.window, &area);
    HBRUSH brush = CreateSolidBrush(RGB(0x07, 0x94, 0xFA));
    FillRect(view.frame, &area, brush);
    DeleteObject(brush);
    InvalidateRect(view.window, nullptr, FALSE);
    ++record().framesDrawn;
}

void deliverFrame(VornViewController& controller)
{
    drawFrame(controller.view);
    VornEngine& engine = *controller.engine;
    if (!engine.frameCallback)
        return;
    // The slot is emptied before the call, so one request gives one call, and a callback that asks
    // for another frame does not have its new request wiped.
    const VornFrameCallback callback = engine.frameCallback;
    engine.frameCallback = nullptr;
    Record& r = record();
    HWND root = GetAncestor(controller.view.window, GA_ROOT);
    // Visibility, title, icon and rectangle are taken around the first callback only, so later
    // frames cannot overwrite them.
    const bool first = r.frameCallbacks == 0;
    if (first)
        r.visibleBeforeCallback = IsWindowVisible(root);
    ++r.frameCallbacks;
    callback(engine.frameUserData);
    if (!first)
        return;
    r.visibleAfterCallback = IsWindowVisible(root);
    // True only when the view is a direct child of a top-level window, not when it is its own root
    // or nested deeper.
    r.viewEmbedded = root != controller.view.window && GetParent(controller.view.window) == root;
    r.classIcon = GetClassLongPtrW(root, GCLP_HICON) != 0;
    wchar_t title[256] = {};
    GetWindowTextW(root, title, 256);
    r.titleAtCallback = title;
    GetWindowRect(root, &r.windowAtCallback);
    // Posted, not sent: a sent WM_CLOSE could destroy the controller while its own window
    // procedure is still using it.
    if (options().closeAfterFirstFrame)
        PostMessageW(root, WM_CLOSE, 0, 0);
}

LRESULT CALLBACK viewProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // Still null for messages that arrive during CreateWindowExW, before the pointer is stored,
    // hence the checks below.
    auto* controller = reinterpret_cast<VornViewController*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case kFrameMessage:
        if (controller)
            deliverFrame(*controller);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        // BeginPaint and EndPaint run even without a controller, because they clear the dirty
        // region; otherwise WM_PAINT would keep coming back.
        HDC dc = BeginPaint(window, &paint);
        if (controller) {
            RECT area{};
            GetClientRect(window, &area);
            BitBlt(dc, 0, 0, area.right, area.bottom, controller->view.frame, 0, 0, SRCCOPY);
        }
        EndPaint(window, &paint);
        return 0;
    }
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

void registerViewClass()
{
    WNDCLASSW viewClass{};
    viewClass.lpfnWndProc = viewProcedure;
    // Must be the same instance that is passed to CreateWindowExW, or the class would not be found
    // there.
    viewClass.hInstance = GetModuleHandleW(nullptr);
    viewClass.lpszClassName = kViewClass;
    RegisterClassW(&viewClass);  // fails harmlessly when already registered
}

}  // namespace

Options& options()
{
    loadOptionsFromEnvironment();
    return rawOptions();
}

Record& record()
{
    static Record value;
    return value;
}

void reset()
{
    // Assigns new values in place, so references obtained earlier stay valid and see the cleared
    // state.
    rawOptions() = Options{};
    record() = Record{};
}

}  // namespace fake_engine

using namespace fake_engine;

extern "C" {

// Returns null on a requested failure, a null project or a structSize that differs from this
// build's structure, leaving the recorded project data untouched. Null paths are stored as empty
// strings, and the arguments are copied, so the project need not outlive the call.
FAKE_API VornEngine* VornEngineCreate(const VornEngineProject* project)
{
    if (options().failEngine || !project || project->structSize != sizeof(VornEngineProject))
        return nullptr;
    Record& r = record();
    r.assetsPath = project->assetsPath ? project->assetsPath : L"";
    r.icuDataPath = project->icuDataPath ? project->icuDataPath : L"";
    r.appLibraryPath = project->appLibraryPath ? project->appLibraryPath : L"";
    r.entryPointGiven = project->entryPoint && *project->entryPoint;
    r.arguments.assign(project->entryPointArgv, project->entryPointArgv + project->entryPointArgc);
    return new VornEngine;
}

FAKE_API VornViewController* VornViewControllerCreate(int width, int height, VornEngine* engine)
{
    // Takes ownership at once: when creation fails, the engine is deleted here too, and the caller
    // must not use it again.
    std::unique_ptr<VornEngine> owned(engine);
    if (!owned || options().failView)
        return nullptr;
    registerViewClass();
    auto controller = std::make_unique<VornViewController>();
    controller->engine = std::move(owned);
    VornView& view = controller->view;
    // A child window needs a parent, so it starts under the message-only parent and stays off
    // screen until the host moves it into its own window.
    view.window = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height, HWND_MESSAGE,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!view.window)
        return nullptr;
    SetWindowLongPtrW(view.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(controller.get()));
    HDC screen = GetDC(nullptr);
    view.frame = CreateCompatibleDC(screen);
    // Made from the screen DC, because a new memory DC holds a one-pixel monochrome bitmap and
    // would give a monochrome copy.
    view.frameBitmap = CreateCompatibleBitmap(screen, width, height);
    view.previousBitmap = SelectObject(view.frame, view.frameBitmap);
    ReleaseDC(nullptr, screen);
    Record& r = record();
    r.viewWidth = width;
    r.viewHeight = height;
    r.viewWindow = view.window;
    // The engine draws its first frame at once, before anyone could ask to hear of it.
    drawFrame(view);
    // From here the caller owns the controller and gives it back through
    // VornViewControllerDestroy().
    return controller.release();
}

FAKE_API void VornViewControllerDestroy(VornViewController* controller)
{
    if (!controller)
        return;
    VornView& view = controller->view;
    // The view may already be gone, as Windows destroys child windows along with their parent.
    // Otherwise it is destroyed while the controller still exists, since messages sent meanwhile
    // read the stored pointer.
    if (IsWindow(view.window))
        DestroyWindow(view.window);
    // GDI does not delete a bitmap that is selected into a DC, so the old one goes back first.
    SelectObject(view.frame, view.previousBitmap);
    DeleteObject(view.frameBitmap);
    DeleteDC(view.frame);
    delete controller;
    record().controllerDestroyed = true;
    // Comes last so that the log covers everything recorded up to the teardown.
    writeLog();
}

FAKE_API VornEngine* VornViewControllerGetEngine(VornViewController* controller)
{
    return controller->engine.get();
}

FAKE_API VornView* VornViewControllerGetView(VornViewController* controller)
{
    return &controller->view;
}

FAKE_API void VornViewControllerForceRedraw(VornViewController* controller)
{
    // Only queues the frame, so the callback runs later from the message loop and not inside this
    // call.
    PostMessageW(controller->view.window, kFrameMessage, 0, 0);
}

FAKE_API bool VornViewControllerHandleTopLevelWindowProc(VornViewController*, HWND, UINT message, WPARAM, LPARAM,
                                                        LRESULT* result)
{
    // Messages are recorded whether or not they are claimed. A claimedMessage of 0 claims nothing,
    // and result is written only when the function returns true.
    record().offeredMessages.push_back(message);
    if (options().claimedMessage == 0 || message != options().claimedMessage)
        return false;
    *result = options().claimedResult;
    return true;
}

FAKE_API HWND VornViewGetWindow(VornView* view)
{
    return view->window;
}

FAKE_API VornPluginRegistrar* VornEngineGetPluginRegistrar(VornEngine* engine, const char* registrationName)
{
    record().registrarNames.emplace_back(registrationName);
    engine->registrars.push_back(std::make_unique<VornPluginRegistrar>(VornPluginRegistrar{registrationName}));
    return engine->registrars.back().get();
}

FAKE_API void VornEngineSetNextFrameCallback(VornEngine* engine, VornFrameCallback callback, void* userData)
{
    engine->frameCallback = callback;
    engine->frameUserData = userData;
}

FAKE_API void VornEngineReloadSystemFonts(VornEngine*)
{
    ++record().fontReloads;
}

FAKE_API UINT VornGetDpiForMonitor(HMONITOR)
{
    return options().dpi;
}

FAKE_API void VornResyncOutputStreams(void) {}

FAKE_API void VornFakeEngineNotePlugin(VornPluginRegistrar* registrar, const char* library)
{
    // A plug-in that got no registrar is noted as "(none)", so it still shows up in the list.
    record().plugins.emplace_back(library, registrar ? registrar->name : "(none)");
}

}  // extern "C"
