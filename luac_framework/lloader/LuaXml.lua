-- LuaXml: the script half of the XML support. The native half (the global table "xml" with
-- load, eval, encode and registerCode) is opened with every engine; this adds xml.str, which
-- renders an element table (as eval makes them) back into XML text through xml.encode.
local xml = xml

local function str(var, indent, tagValue)
  if type(var) ~= "table" then
    return xml.encode(tostring(var))
  end
  local tag = var[0] or tagValue or "table"
  local out = {"<", tostring(tag)}
  local names = {}
  for k, v in pairs(var) do
    if type(k) == "string" and type(v) ~= "table" and type(v) ~= "function" then
      names[#names + 1] = k
    end
  end
  table.sort(names)
  for _, k in ipairs(names) do
    out[#out + 1] = " " .. k .. "=\"" .. xml.encode(tostring(var[k])) .. "\""
  end
  if #var == 0 then
    out[#out + 1] = "/>"
    return table.concat(out)
  end
  out[#out + 1] = ">"
  for i = 1, #var do
    out[#out + 1] = str(var[i], indent, nil)
  end
  out[#out + 1] = "</" .. tostring(tag) .. ">"
  return table.concat(out)
end

xml.str = str
return xml
