-- Drives the built plug-in in a real DAW, headless, on its dummy audio backend whose inputs play white
-- noise: the plug-in must load, level the noise the way its parameters say, and come back with the same
-- settings after the session is saved and loaded again. Prints "RESULT PASS" when every check held.
local kind = os.getenv("TARMENO_PLUGIN_TYPE") == "LV2" and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3
local dir = os.getenv("TARMENO_SESSION_DIR")
local failures = 0
local function check(ok, what)
  print((ok and "ok   " or "FAIL ") .. what)
  if not ok then failures = failures + 1 end
end

-- The plug-in's parameters as the DAW offers them, by parameter ID. A VST3 plug-in's are control inputs
-- numbered in host order and set in normalised values; an LV2 plug-in's are patch properties, which the DAW
-- keeps as property controls named after the properties' URIs and sets in the parameters' own units.
local order = { "bypass", "target", "tol", "range", "speed", "auto" }
local ranges = { target = { -36, -8 }, tol = { 0, 8 }, range = { 0, 12 } }
local property_type = ARDOUR.AutomationType.PluginAutomation + 1   -- PluginPropertyAutomation, not exported
local function property_controls(plugin)
  local automatable = plugin:to_automatable()
  local found = {}
  for p in automatable:all_automatable_params():iter() do
    if p:type() == property_type then
      local c = automatable:automation_control(p, false)
      if not c:isnil() then found[c:name():match("([^:]+)$")] = c end
    end
  end
  return found
end
local function index_of(id)
  for i, n in ipairs(order) do if n == id then return i - 1 end end
end
local function set_param(plugin, id, value)
  if kind == ARDOUR.PluginType.LV2 then
    local c = property_controls(plugin)[id]
    assert(c ~= nil, "no property control for " .. id)
    c:set_value(value, PBD.GroupControlDisposition.NoGroup)
  else
    local normalised = value
    if ranges[id] then normalised = (value - ranges[id][1]) / (ranges[id][2] - ranges[id][1]) end
    ARDOUR.LuaAPI.set_processor_param(plugin, index_of(id), normalised)
  end
end
-- A parameter's value as the DAW has it, in its own units (the switches 0 or 1).
local function get_param(plugin, id)
  if kind == ARDOUR.PluginType.LV2 then
    local c = property_controls(plugin)[id]
    return c ~= nil and c:get_value() or nil
  end
  local v = ARDOUR.LuaAPI.get_processor_param(plugin, index_of(id))
  if ranges[id] then v = ranges[id][1] + v * (ranges[id][2] - ranges[id][1]) end
  return v
end

local backend = AudioEngine:set_backend("None (Dummy)", "", "")
backend:set_device_name("Uniform White Noise")

-- Both tracks hear the same noise; the difference of their peak meters is the plug-in's gain.
local leveled, reference
local function difference(seconds)
  sleep(seconds)
  local a = leveled:peak_meter():meter_level(0, ARDOUR.MeterType.MeterPeak)
  local b = reference:peak_meter():meter_level(0, ARDOUR.MeterType.MeterPeak)
  return a - b
end
-- The noise is far from -8 and from -36 LUFS: with tolerance 0 and range 6 dB the first target lifts it by the
-- whole range and the second cuts it by as much, each within a few time constants of 250 ms.
local function near(value, expected, what)
  check(value == value and math.abs(value - expected) < 0.5, string.format("%s (%.2f dB)", what, value))
end
-- Reads the settings back where the DAW can: an LV2 plug-in's property values it knows only as far as it set
-- them itself, so there the leveling that follows them is the check.
local function settings_are(plugin, what)
  if kind == ARDOUR.PluginType.LV2 then return end
  local values = {}
  for _, n in ipairs({ "target", "tol", "range", "auto" }) do
    values[#values + 1] = string.format("%s=%.3f", n, get_param(plugin, n) or -999)
  end
  local target, tol, range, auto = get_param(plugin, "target"), get_param(plugin, "tol"),
                                   get_param(plugin, "range"), get_param(plugin, "auto")
  check(target ~= nil and math.abs(target + 36) < 0.01 and math.abs(tol) < 0.01 and math.abs(range - 6) < 0.01
        and auto < 0.5, what .. ": " .. table.concat(values, ", "))
end

if os.getenv("TARMENO_STAGE") == "reload" then
  -- A second run of the DAW opens the saved session: the plug-in and its settings must come back, and the
  -- plug-in must level as they say.
  assert(load_session(dir, "tarmeno"), "could not load the saved session")
  local restored
  for r in Session:get_routes():iter() do
    local t = r:to_track()
    if not t:isnil() then
      if not r:nth_plugin(0):isnil() then restored = r:nth_plugin(0); leveled = t else reference = t end
    end
  end
  check(restored ~= nil, "the plug-in is back in the reloaded session")
  if restored ~= nil and reference ~= nil then
    settings_are(restored, "settings restored")
    near(difference(4), -6, "the noise is still cut by the whole range")
  end
  close_session()
  print(failures == 0 and "RESULT PASS" or "RESULT FAIL")
  return
end

assert(create_session(dir, "tarmeno", 48000), "could not create a session")

local tracks = Session:new_audio_track(2, 2, nil, 2, "t", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
for t in tracks:iter() do if leveled == nil then leveled = t else reference = t end end

local plugin = ARDOUR.LuaAPI.new_plugin(Session, "ZEM Tarmeno", kind, "")
check(not plugin:isnil(), "the plug-in loads")
leveled:add_processor_by_index(plugin, 0, nil, true)
for _, t in ipairs({leveled, reference}) do
  t:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)
end

if kind == ARDOUR.PluginType.VST3 then
  local pi = plugin:to_insert():plugin(0)
  local labels = {}
  for i = 0, pi:parameter_count() - 1 do labels[#labels + 1] = pi:parameter_label(i) end
  check(table.concat(labels, ",", 1, 6) == "Bypass,Target,Tolerance,Range,Speed,Auto Target",
        "parameters in host order: " .. table.concat(labels, ","))
  -- (The DAW learns an LV2 plug-in's property values only from what it sets itself.)
  check(math.abs(get_param(plugin, "target") + 18) < 1e-3, "target defaults to -18 LUFS")
else
  local names = {}
  for n, _ in pairs(property_controls(plugin)) do names[#names + 1] = n end
  table.sort(names)
  check(table.concat(names, ",") == "auto,bypass,range,speed,target,tol",
        "six parameters as properties: " .. table.concat(names, ","))
end
-- With the defaults (auto target) the steady noise is its own target: no correction.
near(difference(4), 0, "steady noise left at its own level")

set_param(plugin, "auto", 0)
set_param(plugin, "tol", 0)
set_param(plugin, "range", 6)
set_param(plugin, "target", -8)
near(difference(6), 6, "quiet noise lifted by the whole 6 dB range")
set_param(plugin, "target", -36)
near(difference(3), -6, "loud noise cut by the whole 6 dB range")
settings_are(plugin, "settings as set")

Session:save_state("", false, false, false, false, false)
close_session()
print(failures == 0 and "RESULT PASS" or "RESULT FAIL")
