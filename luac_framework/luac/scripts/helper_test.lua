-- The helper module: hexadecimal text, randstring, MD5, address families, Base64, URL
-- encoding, xor and rc4 (against a reference RC4 written here, with the build's default key).
local t = require("script_check")
local check, eq, n = t.check, t.eq, t.n

local function hex_to_bytes(hex)
  return (hex:gsub("..", function(h) return string.char(tonumber(h, 16)) end))
end

-- RC4 over Lua strings, the reference for the module's cipher.
local function rc4(key, data)
  local s = {}
  for i = 0, 255 do s[i] = i end
  local j = 0
  for i = 0, 255 do
    j = (j + s[i] + key:byte(i % #key + 1)) % 256
    s[i], s[j] = s[j], s[i]
  end
  local out, x, y = {}, 0, 0
  for k = 1, #data do
    x = (x + 1) % 256
    y = (y + s[x]) % 256
    s[x], s[y] = s[y], s[x]
    out[k] = string.char(bit32.bxor(data:byte(k), s[(s[x] + s[y]) % 256]))
  end
  return table.concat(out)
end

local function numbers()
  local cases = {
    {255, "FF"}, {0, ""}, {-1, "FFFFFFFFFFFFFFFF"}, {4096.9, "1000"}, {-2, "FFFFFFFFFFFFFFFE"},
    {2 ^ 53, "20000000000000"}, {"16", "10"},
  }
  for _, c in ipairs(cases) do eq(helper.dec2hex(c[1]), c[2], "dec2hex " .. tostring(c[1])) end
  eq(n(helper.dec2hex("x")), 0, "dec2hex of a text")
  eq(n(helper.dec2hex()), 0, "dec2hex of nothing")

  local r = helper.randstring("p")
  check(r:match("^p%x+$") ~= nil and #r <= 63, "randstring: " .. r)
  eq(#helper.randstring(string.rep("a", 70)), 63, "randstring is cut")
  eq(helper.randstring(string.rep("a", 70)):sub(1, 63), string.rep("a", 63), "prefix first")
  eq(n(helper.randstring()), 0, "randstring without a prefix")
end

local function digests()
  local cases = {
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abc\0def", "900150983cd24fb0d6963f7d28e17f72"}, -- stops at the NUL
    {rbuffer.new("abc"), "900150983cd24fb0d6963f7d28e17f72"},
  }
  for i, c in ipairs(cases) do eq(helper.md5string(c[1]), c[2], "md5string case " .. i) end
  local b = rbuffer.new("abc")
  helper.md5string(b)
  eq(b:len(), 3, "md5string does not consume")
  -- a buffer whose data wraps: every readable byte is digested
  eq(helper.md5string(t.wrapped("ghijk")), helper.md5string("ghijk"), "md5string wrapped")
  for _, v in ipairs({"", "\0abc", {}, 5, ini.new("n", "[s]\r\n")}) do
    eq(n(helper.md5string(v)), 0, "md5string of " .. type(v))
  end
  eq(n(helper.md5string(rbuffer.new(4))), 0, "md5string of an empty buffer")

  local families = {
    {"1.2.3.4", "v4"}, {"10", "v4"}, {"::1", "v6"}, {"fe80::1:2", "v6"},
    {"::ffff:1.2.3.4", "v6"}, {"256.1.1.1", nil}, {"x", nil}, {"1:2:3", nil}, {5, nil},
  }
  for _, c in ipairs(families) do
    eq(helper.ipv(c[1]), c[2], "ipv " .. tostring(c[1]))
  end
end

local function base64()
  local vectors = {
    {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\0\1\255", "AAH/"}, {12, "MTI="},
  }
  for _, v in ipairs(vectors) do
    eq(helper.encrypt("base64", v[1]), v[2], "base64 encode " .. tostring(v[1]))
    eq(helper.decrypt("base64", v[2]), tostring(v[1]), "base64 decode " .. v[2])
  end
  local decodes = {
    {"Zm9v\r\nYmFy", "foobar"}, {" Z m\t9\bv\f", "foo"}, {"QQ", ""}, {"QQ==", "A"},
    {"QUI=", "AB"}, {"QUJD", "ABC"}, {"QUJDRA", "ABC"}, {"Zg==Zm9v", "f"},
  }
  for _, d in ipairs(decodes) do eq(helper.decrypt("base64", d[1]), d[2], "decode " .. d[1]) end
  eq(n(helper.decrypt("base64", "Zm9v*")), 0, "another character gives nothing")
  eq(n(helper.decrypt("base64", "Zm-v")), 0, "a character outside the alphabet")
  for _, f in ipairs({helper.encrypt, helper.decrypt}) do
    local ok, err = pcall(f, "base64", {})
    check(not ok and tostring(err):find("bad argument #2", 1, true), "base64 argument error")
  end
end

local function url()
  local encodes = {
    {"a b:c", "a%20b%3Ac"},
    {"\"#%:<>@[\\]^`{|}", "%22%23%25%3A%3C%3E%40%5B%5C%5D%5E%60%7B%7C%7D"},
    {"!$&'()*+,-./;=?_~azAZ09", "!$&'()*+,-./;=?_~azAZ09"},
    {"\1\31\127\128\255", "%01%1F%7F%80%FF"},
  }
  for _, c in ipairs(encodes) do eq(helper.encrypt("url", c[1]), c[2], "url encode " .. c[2]) end
  local decodes = {
    {"a%20b%2", "a b%2"}, {"%00", "%00"}, {"+", "+"}, {"%4a%4A", "JJ"}, {"%", "%"},
    {"%zz%", "%zz%"}, {"a%2", "a%2"}, {"%25%32%30", "%20"},
  }
  for _, c in ipairs(decodes) do eq(helper.decrypt("url", c[1]), c[2], "url decode " .. c[1]) end
  eq(n(helper.encrypt("url", "")), 0, "url encode of nothing")
  eq(n(helper.decrypt("url", "")), 0, "url decode of nothing")
  eq(n(helper.encrypt("url", {})), 0, "url encode of a table")
end

local function xor()
  local b = helper.encrypt("xor", "A", 7)
  eq(b:len(), 2, "xor: the text and its NUL")
  eq(t.bytes(b), string.char(bit32.bxor(65, 7), 7), "xor bytes")
  eq(t.bytes(helper.encrypt("xor", "A", 0x107)), string.char(bit32.bxor(65, 7), 7), "low 8 bits")
  eq(t.bytes(helper.encrypt("xor", "A")), "A\0", "an absent key is 0")
  eq(t.bytes(helper.decrypt("xor", b, 7)), "A\0", "xor undoes itself")
  eq(b:len(), 2, "the buffer given is untouched")
  local w = helper.encrypt("xor", t.wrapped("ghijk"), 1)
  eq(t.bytes(w), "fihkj", "xor of a wrapped buffer changes every byte")
  eq(n(helper.encrypt("xor", 5, 1)), 0, "xor of a number")
end

local function rc4_cases()
  local default = hex_to_bytes(shell.getcfg("user", "item", "rc4key"))
  eq(#default, 16, "the build's default key")
  local data = "the quick brown fox"
  local cases = {
    {nil, default}, {5, default}, {"abcd", "abcd" .. default:sub(5)},
    {"0123456789abcdefXYZ", "0123456789abcdef"}, {"", default},
  }
  for i, c in ipairs(cases) do
    eq(t.bytes(helper.encrypt("rc4", data, c[1])), rc4(c[2], data), "rc4 key case " .. i)
  end
  local e = helper.encrypt("rc4", data, "k1")
  eq(t.bytes(helper.decrypt("rc4", e, "k1")), data, "rc4 deciphers back")
  check(t.bytes(e) ~= data, "rc4 changes the data")
  eq(t.bytes(helper.encrypt("rc4", "ab\0cd", nil)), rc4(default, "ab"), "rc4 stops at a NUL")

  local kb = rbuffer.new("0123456789abcdefXYZ")
  eq(t.bytes(helper.encrypt("rc4", data, kb)), rc4("0123456789abcdef", data), "buffer key")
  eq(t.bytes(kb), "XYZ", "a buffer key gives up 16 bytes")
  local short = rbuffer.new("xy")
  eq(t.bytes(helper.encrypt("rc4", data, short)), rc4("xy" .. default:sub(3), data), "short key")
  eq(short:len(), 0, "a short buffer key is consumed")

  local b = rbuffer.new("data")
  helper.encrypt("rc4", b, nil)
  eq(t.bytes(b), "data", "the data buffer is untouched")
  eq(t.bytes(helper.encrypt("rc4", t.wrapped("ghijk"), "k")),
     rc4("k" .. default:sub(2), "ghijk"), "rc4 of a wrapped buffer covers every byte")

  local misfits = {
    function() return helper.encrypt("rc4", data) end,
    function() return helper.encrypt("rc4", data, nil, 1) end,
    function() return helper.encrypt("rc4", 5, nil) end,
    function() return helper.encrypt("rc4", "", nil) end,
    function() return helper.encrypt("rc4", rbuffer.new(4), nil) end,
  }
  for i, f in ipairs(misfits) do eq(n(f()), 0, "rc4 arguments case " .. i) end
end

local function methods()
  eq(n(helper.encrypt("nosuch", "x")), 0, "unknown method")
  eq(n(helper.encrypt("RC4", "x", nil)), 0, "methods are compared exactly")
  eq(n(helper.encrypt()), 0, "no method")
  eq(n(helper.decrypt(5, "x")), 0, "a number as method")
end

function message_handler(msg, a, b)
  if msg == 4103 and t.offer(a, b) then
    numbers()
    digests()
    base64()
    url()
    xor()
    rc4_cases()
    methods()
    t.cbs.done(true)
  end
end
