/*
 * Tests the environment manager through its public calls, and the object boxes its object values
 * rest on. The fixture starts the manager with one environment, "env", for each of its tests and
 * shuts it down afterwards. A counted fake object stands in for real engine objects: its live
 * count shows when a box or a value drops its reference, and its id tells a clone from its source.
 * The box tests at the end use no manager, so they must release their objects themselves.
 */
#include "luac_framework/env_mgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "luac_framework/lib/common/rbuffer/rbuffer.h"
#include "luac_framework/luac/luac.h"

namespace {

// An object of the object base that counts its live instances; "Clone" only when cloneable.
struct Fake {
  // Must stay the first member: the same void pointer is handed to the cOOPBase functions and cast
  // to Fake*.
  cOOPBase base;
  cOOPInterface itf;
  bool cloneable;
  int id;
  static int live;
};
int Fake::live = 0;

uint32_t FakeAdd(void* o) { return cOOPBase_AddReference(o); }
// cOOPBase_Release only lowers the count and reports what is left; destroying the object at 0 and
// lowering the live count is done here.
uint32_t FakeRelease(void* o) {
  const uint32_t left = cOOPBase_Release(o);
  if (left == 0) {
    --Fake::live;
    delete static_cast<Fake*>(o);
  }
  return left;
}
// Declared ahead because FakeClone calls NewFake, which reaches FakeClone again through FakeQuery.
Fake* NewFake(bool cloneable, int id);
// The clone's id is the source's plus 100, so a copy of object 1 shows up as 101.
void* FakeClone(void* o) {
  const Fake* f = static_cast<Fake*>(o);
  return NewFake(f->cloneable, f->id + 100);
}
cOOPMethod FakeQuery(void* o, const char* name) {
  if (static_cast<Fake*>(o)->cloneable && std::strcmp(name, "Clone") == 0) {
    return reinterpret_cast<cOOPMethod>(&FakeClone);
  }
  return nullptr;
}
// The object starts with one reference, which the caller owns and normally passes on to a box.
Fake* NewFake(bool cloneable, int id) {
  Fake* f = new Fake{};
  f->itf = {FakeAdd, FakeRelease, FakeQuery};
  // The base points at the interface inside the same object, so a Fake must not be copied or moved
  // by value.
  f->base = {&f->itf, 1};
  f->cloneable = cloneable;
  f->id = id;
  ++Fake::live;
  return f;
}

// The box takes over the caller's reference to obj. EXPECT is used because ASSERT cannot return
// from a function with a result.
luacAdapter* BoxOf(uint32_t cls, void* obj) {
  luacAdapter* box = luacAdapter_NewC();
  EXPECT_EQ(luacAdapter_Box(box, cls, obj), 0);
  return box;
}

class EnvMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(envMgr_Init(), 0);
    ASSERT_EQ(envMgr_Open("env", 8), 0);
  }
  void TearDown() override {
    // Must come before the count check: objects still stored in an environment are released only
    // here.
    envMgr_Uninit();
    EXPECT_EQ(Fake::live, 0);
  }
};

TEST_F(EnvMgrTest, ValuesByKey) {
  EXPECT_EQ(envMgr_SetString("env", "s", "one"), 0);
  EXPECT_EQ(envMgr_SetString("env", "s", "two"), ZARVO_ERROR_ALREADY_EXIST);
  EXPECT_EQ(envMgr_SetNumber("env", "n", -7), 0);
  EXPECT_EQ(envMgr_SetBoolean("env", "b", 1), 0);
  int anchor = 0;
  EXPECT_EQ(envMgr_SetUserdata("env", "u", &anchor), 0);

  envItemVal* s = envMgr_GetVal("env", "s");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->type, ENV_VAL_STRING);
  EXPECT_STREQ(s->v.str, "two");
  s->v.str[0] = 'X';  // a private copy
  envItemVal_Release(s);
  s = envMgr_GetVal("env", "s");
  EXPECT_STREQ(s->v.str, "two");
  envItemVal_Release(s);

  envItemVal* n = envMgr_GetVal("env", "n");
  EXPECT_EQ(n->type, ENV_VAL_NUMBER);
  EXPECT_EQ(n->v.num, -7);
  envItemVal_Release(n);
  envItemVal* b = envMgr_GetVal("env", "b");
  EXPECT_EQ(b->type, ENV_VAL_BOOLEAN);
  EXPECT_EQ(b->v.b, 1);
  envItemVal_Release(b);
  envItemVal* u = envMgr_GetVal("env", "u");
  EXPECT_EQ(u->v.ud, &anchor);
  envItemVal_Release(u);

  // A second open leaves the environment as it was.
  EXPECT_EQ(envMgr_Open("env", 8), ZARVO_ERROR_ALREADY_EXIST);
  s = envMgr_GetVal("env", "s");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->v.str, "two");
  envItemVal_Release(s);

  EXPECT_EQ(envMgr_RemoveKey("env", "s"), 0);
  EXPECT_EQ(envMgr_GetVal("env", "s"), nullptr);
  EXPECT_EQ(envMgr_RemoveKey("env", "s"), ZARVO_ERROR_NOT_FOUND);
  EXPECT_EQ(envMgr_RemoveKey("none", "s"), ZARVO_ERROR_NOT_FOUND);
  // A missing environment gives -1 from the setters, but ZARVO_ERROR_NOT_FOUND from RemoveKey
  // above.
  EXPECT_EQ(envMgr_SetNumber("none", "k", 1), -1);
  EXPECT_EQ(envMgr_SetString("none", "k", "v"), -1);
  EXPECT_EQ(envMgr_GetVal("none", "k"), nullptr);
  EXPECT_EQ(envMgr_SetNumber(nullptr, "k", 1), ZARVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(envMgr_SetString("env", nullptr, "v"), ZARVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(envMgr_RemoveKey("env", nullptr), ZARVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(envMgr_Open(nullptr, 8), ZARVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(envMgr_Close(nullptr), ZARVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(envMgr_Close("env"), 0);
  // "n" was never removed by key, so NULL here shows that closing dropped it with the environment.
  EXPECT_EQ(envMgr_GetVal("env", "n"), nullptr);
  EXPECT_EQ(envMgr_Open("env", 8), 0);
}

TEST_F(EnvMgrTest, ObjectValuesOwnTheirBoxAndCopyOnlyCloneableClasses) {
  // Class 4 is copied across engines, class 6 is not.
  EXPECT_EQ(envMgr_SetObject("env", "copied", BoxOf(LUAC_CLASS_RBUFFER, NewFake(true, 1))), 0);
  EXPECT_EQ(envMgr_SetObject("env", "noclone", BoxOf(LUAC_CLASS_RBUFFER, NewFake(false, 2))), 0);
  EXPECT_EQ(envMgr_SetObject("env", "local", BoxOf(6, NewFake(true, 3))), 0);
  EXPECT_EQ(Fake::live, 3);

  envItemVal* c = envMgr_GetVal("env", "copied");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type, ENV_VAL_OBJECT);
  ASSERT_NE(c->v.obj, nullptr);
  EXPECT_EQ(luacAdapter_GetCLS(c->v.obj), uint32_t{LUAC_CLASS_RBUFFER});
  EXPECT_EQ(static_cast<Fake*>(luacAdapter_GetCObj(c->v.obj))->id, 101);
  // Three stored objects plus the clone held by c; releasing c brings the count back to 3.
  EXPECT_EQ(Fake::live, 4);
  envItemVal_Release(c);
  EXPECT_EQ(Fake::live, 3);

  // Each key fails one condition for copying: "noclone" does not answer "Clone", "local" does but
  // has class 6. The value still comes back as an object, with a NULL box, so callers must check
  // v.obj.
  for (const char* key : {"noclone", "local"}) {
    SCOPED_TRACE(key);
    envItemVal* v = envMgr_GetVal("env", key);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, ENV_VAL_OBJECT);
    EXPECT_EQ(v->v.obj, nullptr);
    envItemVal_Release(v);
  }
  // Replacing and removing release the old box and its object.
  EXPECT_EQ(envMgr_SetNumber("env", "local", 1), ZARVO_ERROR_ALREADY_EXIST);
  EXPECT_EQ(Fake::live, 2);
  EXPECT_EQ(envMgr_RemoveKey("env", "noclone"), 0);
  EXPECT_EQ(Fake::live, 1);
  // A refused box stays the caller's.
  luacAdapter* box = BoxOf(LUAC_CLASS_RBUFFER, NewFake(true, 4));
  EXPECT_EQ(envMgr_SetObject("none", "k", box), -1);
  luacAdapter_ReleaseC(box);
  EXPECT_EQ(Fake::live, 1);
}

TEST_F(EnvMgrTest, AByteBufferCopyIsIndependent) {
  rbuffer* b = rbuffer_new(8);
  ASSERT_EQ(rbuffer_write(b, "abc", 3), 3u);
  EXPECT_EQ(envMgr_SetObject("env", "buf", BoxOf(LUAC_CLASS_RBUFFER, b)), 0);
  envItemVal* v = envMgr_GetVal("env", "buf");
  ASSERT_NE(v, nullptr);
  ASSERT_NE(v->v.obj, nullptr);
  rbuffer* copy = static_cast<rbuffer*>(luacAdapter_GetCObj(v->v.obj));
  ASSERT_NE(copy, b);
  // Zeroed and larger than the text, so the three bytes read end up terminated for the string
  // comparison.
  char out[8] = {};
  EXPECT_EQ(rbuffer_read(copy, out, sizeof out), 3u);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(rbuffer_datasize(b), 3u);  // the stored buffer keeps its bytes
  envItemVal_Release(v);
}

TEST(LuacAdapterTest, BoxesHandTheirReferenceOnce) {
  Fake* f = NewFake(false, 1);
  luacAdapter* box = luacAdapter_NewC();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(luacAdapter_GetCObj(box), nullptr);
  EXPECT_EQ(luacAdapter_GetCLS(box), 0u);
  EXPECT_EQ(luacAdapter_Box(box, 7, f), 0);
  EXPECT_EQ(luacAdapter_GetCLS(box), 7u);
  // Unbox hands the reference back and empties the box, so the second call finds nothing.
  EXPECT_EQ(luacAdapter_Unbox(box), f);
  EXPECT_EQ(luacAdapter_Unbox(box), nullptr);
  EXPECT_EQ(luacAdapter_Box(nullptr, 7, f), -1);
  EXPECT_EQ(luacAdapter_GetCLS(nullptr), 0u);
  EXPECT_EQ(luacAdapter_GetCObj(nullptr), nullptr);

  // A second holder keeps the object alive; releasing the box twice releases it once.
  cOOPBase_AddReference(f);
  luacAdapter_Box(box, 7, f);
  luacAdapter_ReleaseL(box);
  luacAdapter_ReleaseL(box);
  EXPECT_EQ(Fake::live, 1);
  EXPECT_EQ(f->base.refCount, 1u);
  luacAdapter_Box(box, 7, f);
  luacAdapter_ReleaseC(box);
  EXPECT_EQ(Fake::live, 0);
  luacAdapter_ReleaseC(nullptr);
}

TEST(LuacAdapterTest, ClassRows) {
  EXPECT_STREQ(luac_getmetaname(4), "rbuffer_meta");
  EXPECT_STREQ(luac_getmetaname(5), "ini_meta");
  EXPECT_STREQ(luac_getmetaname(12), "libiconv_meta");
  EXPECT_EQ(luac_getmetaname(11), nullptr);
  EXPECT_EQ(luac_getmetaname(9), nullptr);
  EXPECT_EQ(luac_getmetaname(13), nullptr);
  EXPECT_EQ(luac_supportrpc(4), 1);
  EXPECT_EQ(luac_supportrpc(5), 1);
  EXPECT_EQ(luac_supportrpc(8), 0);
  EXPECT_EQ(luac_supportrpc(9), 0);
}

}  // namespace
