// The built libtessik.so, opened by its bare name as the audio-coding dispatcher opens it.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Exported by this program (ENABLE_EXPORTS). Without -Bsymbolic the library's own call would
// bind to this definition, which comes first in the global scope.
int g_program_allocs = 0;
// It has the same C name and signature as the library's allocator, so a call that did bind here
// would still get usable memory, and the test would fail on the counter instead of crashing.
extern "C" __attribute__((visibility("default"))) void* ZarvoMemory_DebugAlloc(const char*, int,
                                                                               uint32_t size) {
  ++g_program_allocs;
  return std::malloc(size);
}

namespace {

class TessikModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name without a slash is looked up along the loader's search path. RTLD_NOW resolves all
    // function references at once, so an unresolved one fails here and not at some later call.
    // RTLD_LOCAL keeps the library's symbols out of the global scope, where they could satisfy
    // lookups from other libraries.
    lib_ = dlopen("libtessik.so", RTLD_NOW | RTLD_LOCAL);
    // A fatal failure here keeps the test body from running with a null handle, but TearDown still
    // runs, which is why it checks the pointer.
    ASSERT_NE(lib_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (lib_ != nullptr) dlclose(lib_);
  }
  void* lib_ = nullptr;
};

// Names and types of the library's defined dynamic symbols, as `nm -D --defined-only` lists them.
std::vector<std::pair<std::string, char>> DefinedExports() {
  std::vector<std::pair<std::string, char>> out;
  const std::string cmd = std::string("nm -D --defined-only ") + TESSIK_MODULE;
  FILE* p = popen(cmd.c_str(), "r");
  // If nm cannot be started the list is empty, and the caller's comparison of the two sets then
  // fails instead of passing unnoticed.
  if (p == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::istringstream in(line);
    std::string addr, name;
    char type = 0;
    // A line counts when all three fields can be read; blank or differently shaped lines are
    // skipped.
    if (in >> addr >> type >> name) out.emplace_back(name, type);
  }
  pclose(p);
  return out;
}

// Holds the library to an exact list of exports. A new exported function has to be added to the
// first list and a new data object, with its nm letter, to the second; a function that should stay
// internal must be hidden in the library.
TEST_F(TessikModuleTest, ExportsTheCodecAndTheFrameworkBase) {
  // Functions unless listed among the data objects below.
  const std::set<std::string> functions = {
      "TessikEncodeInit", "TessikDecodeInit", "TessikEncode", "TessikDecode", "TessikFini",
      "TessikGetFrameLen", "TessikDetectFrameLen",
      // memory layer, digests
      "ZarvoMemory_Init", "ZarvoMemory_Uninit", "ZarvoMemory_StartHeapCheck",
      "ZarvoMemory_EndHeapCheck", "ZarvoMemory_Alloc", "ZarvoMemory_Free", "ZarvoMemory_Realloc",
      "ZarvoMemory_DebugAlloc", "ZarvoMemory_DebugFree", "ZarvoMemory_DebugRealloc",
      "ZarvoMemory_Dup", "ZarvoMemory_Dump", "Zarvo_MD5Init", "Zarvo_MD5Update", "Zarvo_MD5Final",
      "Zarvo_MD5String", "rc4_setup", "rc4_crypt",
      // text and address helpers
      "ZarvoSnprintf", "ZarvoStricmp", "ZarvoStrnicmp", "ZarvoStrnstr", "ZarvoStrlcpy",
      "ZarvoStrsncpy", "ZarvoStrstrip", "ZarvoItoa", "ZarvoStrdup", "ZarvoStrGetKVPairVal",
      "ZarvoStrSplit", "inet_pton4", "inet_pton6", "inet_ntop4", "inet_ntop6",
      // files and paths
      "ZarvoFsetworkdir", "ZarvoFsetlibdir", "ZarvoFgetworkdir", "ZarvoFgetfullPath",
      "ZarvoFgetfulllibPath", "ZarvoFopen", "ZarvoFclose", "ZarvoFseek", "ZarvoFsize", "ZarvoFread",
      "ZarvoFwrite", "ZarvoFgets", "ZarvoFputs", "ZarvoFeof", "ZarvoFflush", "ZarvoFmkdir",
      "ZarvoFrename", "ZarvoFdelete", "ZarvoFmkdirs",
      // system information
      "ZarvoSys_GetProcessID", "ZarvoSys_GetThreadID", "ZarvoSys_GetTime", "ZarvoSys_GetMilliTime",
      "ZarvoSys_Gettimeofday", "ZarvoSys_GetLocalTime", "ZarvoSys_MkTime", "ZarvoSys_NtpProcess",
      "ZarvoSys_GetTickCount", "ZarvoSys_GetOSType", "ZarvoSys_GetDataModel",
      "ZarvoSys_GetDeviceID", "ZarvoSys_GetCpuOccupy", "ZarvoSys_GetCpuProcTime",
      "ZarvoSys_GetMemFree", "ZarvoSys_SleepMS",
      // mutexes and events
      "native_mutex_create", "native_mutex_destroy", "native_mutex_take", "native_mutex_given",
      "native_event_create", "native_event_destroy", "native_event_set", "native_event_wait",
      // containers
      "Qorvlist_new", "Qorvlist_release", "Qorvlist_node_new", "Qorvlist_node_release",
      "Qorvlist_node_get", "Qorvlist_init", "Qorvlist_size", "Qorvlist_empty",
      "Qorvlist_peek_front", "Qorvlist_peek_back", "Qorvlist_peek_next", "Qorvlist_peek_prev",
      "Qorvlist_insert_before", "Qorvlist_insert_after", "Qorvlist_remove", "Qorvlist_push_front",
      "Qorvlist_pop_front", "Qorvlist_push_back", "Qorvlist_pop_back", "Qorvlist_search",
      "Qorvlist_node_at", "Qorvq_new", "Qorvq_release", "Qorvq_init", "Qorvq_push", "Qorvq_pop",
      "Qorvq_size", "Qorvq_empty", "Qorvq_uninit", "Qorvdict_new", "Qorvdict_release",
      "Qorvdict_init", "Qorvdict_get", "Qorvdict_set", "Qorvdict_remove", "Qorvdict_uninit",
      // object base, byte buffer
      "cOOPBase_AddReference", "cOOPBase_Release", "cOOPBase_Query", "cOOPCallback_Init",
      "cOOPCallBack_Try", "rbuffer_new", "rbuffer_release", "rbuffer_reset", "rbuffer_set_mem",
      "rbuffer_spacesize", "rbuffer_datasize", "rbuffer_writeable", "rbuffer_readable",
      "rbuffer_get_wptr", "rbuffer_writedone", "rbuffer_write", "rbuffer_get_rptr",
      "rbuffer_readdone", "rbuffer_read", "rbuffer_clone", "rbuffer_sub", "rbuffer_append",
      // pool threads, sockets, resolver
      "TQueMessage_New", "TQueMessage_Release", "ZarvoThreadJob_New", "ZarvoThreadJob_Release",
      "ZarvoThreadPool_Init", "ZarvoThreadPool_Uninit", "ZarvoThreadPool_Alloc",
      "ZarvoThreadPool_Free", "ZarvoThreadPool_Self", "ZarvoThreadPool_ContextOf",
      "ZarvoThread_PostMessage", "ZarvoThread_WaitMessages", "ZarvoThread_CancelMessage",
      "ZarvoThread_GetJobName", "ZarvoSocketMgr_Init", "ZarvoSocketMgr_Uninit",
      "ZarvoSocketMgr_New", "ZarvoSocket_RegisterNotify", "ZarvoSocket_Connect",
      "ZarvoSocket_IsConnected", "ZarvoSocket_Send", "ZarvoSocket_Recv", "ZarvoSocket_SendTO",
      "ZarvoSocket_RecvFROM", "ZarvoSocket_Close", "zarvo_net_recv", "zarvo_net_send",
      "zarvo_my_debug", "ZarvoSocketTCPConnPool_Alloc", "ZarvoSocketTCPConnPool_Query",
      "ZarvoSocketTCPConnPool_GC", "ZarvoAsyncDns_Init", "ZarvoAsyncDns_Start",
      "ZarvoAsyncDns_Close", "ZarvoAsyncDns_Uninit",
      // lmod loader, module tables, framework API
      "JSHash_V", "littleend_touint16", "littleend_touint32", "read_header", "check_lmodbin",
      "lmod_load", "lmod_entry_release", "read_from_memory", "read_from_fs", "update_lmodpatch",
      "luaLoader_Init", "luaLoader_Uninit", "luaEngine_UpdateLmodPatch", "lmoduleEntry_New",
      "lmoduleEntry_Release", "lua_add_init", "lua_add_addlmod", "lua_add_dellmod", "lua_add_clear",
      "lua_add_uninit", "lua_add_loadlmod", "lua_dynadd_init", "lua_dynadd_addlmod",
      "lua_dynadd_dellmod", "lua_dynadd_clear", "lua_dynadd_uninit", "lua_dynadd_loadlmod",
      "luacFramework_Init", "luacFramework_Uninit", "luacFramework_GetVersion",
      "luacFramework_Addlua", "luacFramework_Addluac", "luacFramework_SetEnv",
      "luacFramework_GetEnv", "luacFramework_SetConfig", "luacFramework_SetMacro",
      "luacFramework_RegisterCallBack",
      // engines, engine calls and timers
      "luaEngine_Init", "luaEngine_Uninit", "luaEngine_Start", "luaEngine_Stop", "luaEngine_Stop_B",
      "luaEngine_Exit", "luaEngine_PostMessage", "luaEngine_SendMessage",
      "luaEngine_RegisterCallBack", "luaEngine_PostMessageByID", "luaEngine_RegisterCallBackByID",
      "luaEngine_AysncCall", "luaEngine_SendMessageByID", "luaEngine_GetEnv", "luaEngine_GetInfo",
      "luaEngine_GetEnvItem", "luaEngine_SetEnvItem", "luaEngine_StartTimer",
      "luaEngine_CancelTimer", "luaEngine_CancelAsyncRPCCall", "luaEngine_CancelStopRequests",
      "luaEngine_LoadEnv", "luacRPCVar_New", "luacRPCVar_Release", "luacRPCFuncProto_New",
      "luacRPCFuncProto_Release", "luacRPCFuncProto_PushArgument", "luacRPCFuncProto_PopResult",
      "luacRPCFuncProto_CallAsync", "luacRPCFuncProto_CallAsyncByID", "luacRPCFuncProto_CallSync",
      "luacRPCFuncProto_PostSync", "luacRPCFuncProto_Invoke", "luaTimerMgr_Init",
      "luaTimerMgr_Uninit", "luaTimerMgr_NewTimer", "luaTimerMgr_CancelTimer",
      "luaTimerMgr_TriggerTimers",
      // INI store
      "ini_New", "ini_Release", "ini_Get", "ini_Set", "ini_Remove", "ini_Patch", "ini_Build",
      // log writer, process logger, log caches
      "logger_Open", "logger_Close", "logger_RegisterModule", "logger_SetModuleFilter",
      "logger_Print", "logger_Dump", "logger_Read", "logger_GetFileName", "globalLogger_Init",
      "globalLogger_Uninit", "globalLogger_GetInstance", "globalLogger_GetConfigFile",
      "globalLogger_RegisterModule", "logCacheMgr_GetCache", "logCache_New", "logCache_Push",
      "logCache_GetByName", "logCache_GetByPosition", "logCache_Release",
      // configuration and environment managers
      "configMgr_Init", "configMgr_Open", "configMgr_Get", "configMgr_Set", "configMgr_Update",
      "configMgr_Remove", "configMgr_Save", "configMgr_Close", "configMgr_Uninit", "envItemVal_New",
      "envItemVal_Release", "envItemVal_Clone", "envEntry_New", "envEntry_Release",
      "envEntry_SetNumber", "envEntry_SetString", "envEntry_SetObject", "envEntry_SetUserdata",
      "envEntry_SetBoolean", "envEntry_GetVal", "envEntry_RemoveKey", "envMgr_Init", "envMgr_Open",
      "envMgr_Close", "envMgr_SetNumber", "envMgr_SetString", "envMgr_SetObject",
      "envMgr_SetUserdata", "envMgr_SetBoolean", "envMgr_GetVal", "envMgr_RemoveKey",
      "envMgr_Uninit",
      // object boxes, class rows, script modules
      "luacAdapter_NewC", "luacAdapter_ReleaseC", "luacAdapter_NewL", "luacAdapter_ReleaseL",
      "luacAdapter_Box", "luacAdapter_Unbox", "luacAdapter_GetCLS", "luacAdapter_GetCObj",
      "lua_newluacadapter", "lua_toluacadapter", "luac_loadprelibs", "luac_getmetaname",
      "luac_supportrpc", "luaopen_rbuffer", "luaopen_ini", "luaopen_shell", "luaopen_helper",
      "luaopen_logger",
      // the interpreter's changes, the native library registry
      "luaL_newstate", "luaL_openlibs", "luaopen_package", "luac_logger_print", "luac_add_init",
      "luac_add_addlib", "luac_add_loadlib", "luac_add_preloadlibs", "luac_add_uninit",
      "luacCleaner_CleanUP", "luacCleaner_Stop",
      // the HTTP stack over http-parser, xml, libiconv
      "http_parser_new", "http_parser_release", "http_parser_on_body_when_chunked",
      "http_parser_if_chunked_encoding", "http_parser_get_content_length", "luac_http_parser_init",
      "luac_http_parser_execute", "luac_httpstack_setbodylimit", "luac_httpstack_getbodylimit",
      "luaopen_http_parser", "luaopen_http_response_message", "luaopen_http_builder",
      "luac_loadhttpstack", "Tokenizer_new", "Tokenizer_next", "Tokenizer_delete",
      "luaopen_LuaXML_lib", "luaopen_libiconv", "get_wcs_len", "mbs2wcs", "wcs2mbs",
      // files, name resolution, sockets, the zlib coder
      "luaopen_zarvof", "luaopen_zarvoadns", "luaopen_zarvosoc", "luaopen_zlib_coder",
      "luac_loadzlibcodecs"};
  // Read-only ('R') and writable zero-initialised ('B') data objects.
  const std::map<std::string, char> data = {{"kespDecTable", 'R'},
                                            {"VALUE_LOCATION", 'R'},
                                            {"g_ntpOffset", 'B'},
                                            {"g_ntpDelayRtt", 'B'},
                                            {"g_ntpLastUpdate", 'B'},
                                            {"g_globalNtpOffsetLock", 'B'},
                                            {"LOGGER_ZARVOTHREAD_INDEX", 'B'},
                                            {"LOGGER_ZARVOSOCKET_INDEX", 'B'},
                                            {"LOGGER_ZARVOADNS_INDEX", 'B'},
                                            {"g_luac_export_apis", 'D'},
                                            {"g_luac_import_apis", 'D'},
                                            {"LOGGER_LLOADER_INDEX", 'B'},
                                            {"LOGGER_LENGINE_INDEX", 'B'},
                                            {"LOGGER_LMOD_INDEX", 'B'},
                                            {"LOGGER_LUAC_CLEANER_INDEX", 'B'},
                                            {"lua_pre_loadlmod", 'D'},
                                            {"g_luaEngineMgr", 'B'},
                                            {"g_engmgrlock", 'B'},
                                            {"g_loadlock", 'B'},
                                            {"g_luaEnvD", 'B'},
                                            {"g_luaEnvD2", 'B'},
                                            {"g_luaFGEnvD", 'B'},
                                            {"luac_lua_exception_handler", 'B'}};
  std::set<std::string> want = functions;
  // The names of both lists form the expected set. The type letter is needed just for data, since
  // a name without an entry there is taken to be a function.
  for (const auto& [name, type] : data) want.insert(name);
  std::set<std::string> got;
  for (const auto& [name, type] : DefinedExports()) {
    // Linker-made markers and sanitizer helpers of instrumented builds are not our API.
    if (name.starts_with("_")) continue;
    got.insert(name);
    const auto it = data.find(name);
    // A name that is not in the data table must be ordinary code, T. This also catches an object
    // that turned writable, such as R becoming D, and a function that became weak, which nm shows
    // as W.
    EXPECT_EQ(type, it == data.end() ? 'T' : it->second) << name;
  }
  // Equality of the sets reports both directions: an export that disappeared and one that nobody
  // listed.
  EXPECT_EQ(got, want);
  // Asks the loaded library as well as the file. dlsym on a handle also searches the library's
  // dependencies, so this shows that a name resolves, while the comparison above shows that the
  // library itself defines it.
  for (const std::string& name : want) EXPECT_NE(dlsym(lib_, name.c_str()), nullptr) << name;
}

TEST_F(TessikModuleTest, PositionTableIsATwentyFourByteReadOnlyObject) {
  void* table = dlsym(lib_, "kespDecTable");
  ASSERT_NE(table, nullptr);
  Dl_info info;
  void* sym_ptr = nullptr;
  // With RTLD_DL_SYMENT, dladdr1 also hands out the ELF symbol entry that covers the address. The
  // size and type come from there, as dlsym returns nothing but the address. The entry belongs to
  // the loaded library and must not be freed.
  ASSERT_NE(dladdr1(table, &info, &sym_ptr, RTLD_DL_SYMENT), 0);
  const auto* sym = static_cast<const ElfW(Sym)*>(sym_ptr);
  ASSERT_NE(sym, nullptr);
  EXPECT_EQ(sym->st_size, 24u);
  EXPECT_EQ(ELF64_ST_TYPE(sym->st_info), STT_OBJECT);
  // The mapping that holds it is not writable.
  std::ifstream maps("/proc/self/maps");
  const auto addr = reinterpret_cast<uintptr_t>(table);
  std::string line;
  bool found = false;
  while (std::getline(maps, line)) {
    uintptr_t lo = 0, hi = 0;
    char perms[5] = {};
    // Each line of maps starts like "7f10-7f20 r--p": the start is inside the range, the end is
    // not, and the second permission letter is w or a dash. The buffer of 5 holds the four letters
    // and the terminator that %4s writes.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && lo <= addr && addr < hi) {
      found = true;
      EXPECT_EQ(perms[1], '-') << line;
    }
  }
  // Without this the test would pass if no line matched the address, because the permission check
  // would not have run at all.
  EXPECT_TRUE(found);
}

TEST_F(TessikModuleTest, OwnCallsBindInsideTheLibrary) {
  using InitFn = int (*)(void**, int);
  using FiniFn = int (*)(void*);
  // dlsym returns an untyped address, so nothing compares these pointer types with the library's
  // prototypes. When a signature changes in tessik.h, the aliases in this file have to be changed
  // by hand.
  auto init = reinterpret_cast<InitFn>(dlsym(lib_, "TessikEncodeInit"));
  auto fini = reinterpret_cast<FiniFn>(dlsym(lib_, "TessikFini"));
  ASSERT_NE(init, nullptr);
  ASSERT_NE(fini, nullptr);
  void* h = nullptr;
  // CodingInit takes the handle's block from ZarvoMemory_DebugAlloc, so one successful init is
  // enough to show where that call binds.
  ASSERT_EQ(init(&h, 0), 0);
  // If the call had bound to this program's definition the counter would be 1. It is compared
  // before the handle is released, and no other code in this file raises it.
  EXPECT_EQ(g_program_allocs, 0);
  EXPECT_EQ(fini(h), 0);
}

// The library's luaL_newstate and luaL_openlibs are its own, not liblua5.2's: the state has no
// coroutine, os or debug library, and "print" writes nothing to standard output.
TEST_F(TessikModuleTest, InterpreterCallsResolveToTheFrameworks) {
  using NewState = void* (*)();
  using OpenLibs = void (*)(void*);
  using GetGlobal = void (*)(void*, const char*);
  using Type = int (*)(void*, int);
  using SetTop = void (*)(void*, int);
  using Close = void (*)(void*);
  // dlsym searches the library before its dependencies, so these two names give the library's own
  // definitions. The four lua_ calls below are not among its listed exports and are found in a
  // library it depends on.
  auto new_state = reinterpret_cast<NewState>(dlsym(lib_, "luaL_newstate"));
  auto open_libs = reinterpret_cast<OpenLibs>(dlsym(lib_, "luaL_openlibs"));
  auto get_global = reinterpret_cast<GetGlobal>(dlsym(lib_, "lua_getglobal"));
  auto type = reinterpret_cast<Type>(dlsym(lib_, "lua_type"));
  auto set_top = reinterpret_cast<SetTop>(dlsym(lib_, "lua_settop"));
  auto close = reinterpret_cast<Close>(dlsym(lib_, "lua_close"));
  // Checks all six pointers before the first call, since calling a null one would crash the whole
  // test program.
  ASSERT_TRUE(new_state && open_libs && get_global && type && set_top && close);
  void* L = new_state();
  ASSERT_NE(L, nullptr);
  open_libs(L);
  for (const char* name : {"coroutine", "os", "debug"}) {
    // lua_getglobal pushes one value, nil when the name is not set, and lua_type reads it at the
    // top, index -1. Setting the top to 0 empties the stack again, so the pushes do not pile up
    // from one name to the next.
    get_global(L, name);
    EXPECT_EQ(type(L, -1), 0) << name;  // LUA_TNIL
    set_top(L, 0);
  }
  // Stock Lua 5.2 has no rerequire and no unload, so finding them shows that the library's own
  // luaL_openlibs filled this state.
  for (const char* name : {"package", "io", "bit32", "require", "rerequire", "unload"}) {
    get_global(L, name);
    EXPECT_NE(type(L, -1), 0) << name;
    set_top(L, 0);
  }
  close(L);
}

TEST_F(TessikModuleTest, CodesThroughTheResolvedEntryPoints) {
  using InitFn = int (*)(void**, int);
  using DecInitFn = int (*)(void**, short);
  using EncFn = int (*)(void*, const void*, unsigned, void*, int*);
  using DecFn = int (*)(void*, void*, unsigned, void*, int*);
  using FiniFn = int (*)(void*);
  auto enc_init = reinterpret_cast<InitFn>(dlsym(lib_, "TessikEncodeInit"));
  auto dec_init = reinterpret_cast<DecInitFn>(dlsym(lib_, "TessikDecodeInit"));
  auto encode = reinterpret_cast<EncFn>(dlsym(lib_, "TessikEncode"));
  auto decode = reinterpret_cast<DecFn>(dlsym(lib_, "TessikDecode"));
  auto fini = reinterpret_cast<FiniFn>(dlsym(lib_, "TessikFini"));
  void *enc = nullptr, *dec = nullptr;
  ASSERT_EQ(enc_init(&enc, 0), 0);
  ASSERT_EQ(dec_init(&dec, 0), 0);
  // 640 bytes are two whole blocks and 128 bytes that stay in the encoder's carry. The other
  // buffers have room for three frames (192) and three blocks (768), one more than this input
  // fills.
  std::vector<uint8_t> pcm(640), coded(192), back(768);
  // Writes the high byte of each little-endian sample and leaves the low byte 0. The samples rise
  // in steps of 512 (i = 2 gives 512), jump to -32768 at i = 128 and repeat every 256 bytes, so
  // the input is not silence.
  for (size_t i = 0; i < pcm.size(); i += 2) pcm[i + 1] = static_cast<uint8_t>(i);
  int coded_len = 0, back_len = 0;
  EXPECT_EQ(encode(enc, pcm.data(), 640, coded.data(), &coded_len), 0);
  EXPECT_EQ(coded_len, 128);
  // Passes the length that the encoder reported, 128, and not the size of the buffer: the third
  // frame's space was never written, and its zeros would be taken for a frame.
  EXPECT_EQ(decode(dec, coded.data(), coded_len, back.data(), &back_len), 0);
  EXPECT_EQ(back_len, 512);
  // The SBC sync byte is visible because decoding has unscrambled the frame in place. Checked
  // before the decode call, the same byte would still be scrambled.
  EXPECT_EQ(coded[0], 0x9C);
  EXPECT_EQ(fini(enc), 0);
  EXPECT_EQ(fini(dec), 0);
}

}  // namespace

namespace {

// Linux lists one directory per thread of the process under /proc/self/task, and the iterator
// leaves out the dot entries, so the number of entries is the number of threads.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Stands outside the fixture on purpose: TessikModuleTest's SetUp would have loaded the library
// before the first count was taken.
TEST(TessikModuleLoadTest, LoadingStartsNoThread) {
  const int before = ThreadCount();
  void* lib = dlopen("libtessik.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // dlopen runs the library's constructors before it returns, so a thread started by one of them
  // and still alive would be counted. Comparing with the earlier count, not with 1, allows for
  // threads that the test program already had.
  EXPECT_EQ(ThreadCount(), before);
  dlclose(lib);
}

}  // namespace
