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

local backend = AudioEngine:set_backend("None (Dummy)", "", "")
backend:set_device_name("Uniform White Noise")

if os.getenv("TARMENO_STAGE") == "reload" then
  -- A second run of the DAW opens the saved session: the plug-in and its settings must come back.
  assert(load_session(dir, "tarmeno"), "could not load the saved session")
  local restored
  for r in Session:get_routes():iter() do
    if not r:nth_plugin(0):isnil() then restored = r:nth_plugin(0) end
  end
  check(restored ~= nil, "the plug-in is back in the reloaded session")
  if restored ~= nil and kind == ARDOUR.PluginType.VST3 then
    -- target -36, tolerance 0, range 6, speed 250 ms (0.5524 on its skewed scale), auto target off
    local values = {}
    for i = 1, 5 do
      values[#values + 1] = string.format("%.3f", ARDOUR.LuaAPI.get_processor_param(restored, i))
    end
    check(values[1] == "0.000" and values[2] == "0.000" and values[3] == "0.500" and values[5] == "0.000"
          and math.abs(ARDOUR.LuaAPI.get_processor_param(restored, 4) - 0.5524) < 0.001,
          "settings restored: " .. table.concat(values, ","))
  end
  close_session()
  print(failures == 0 and "RESULT PASS" or "RESULT FAIL")
  return
end

assert(create_session(dir, "tarmeno", 48000), "could not create a session")

local tracks = Session:new_audio_track(2, 2, nil, 2, "t", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
local leveled, reference
for t in tracks:iter() do if leveled == nil then leveled = t else reference = t end end

local plugin = ARDOUR.LuaAPI.new_plugin(Session, "ZEM Tarmeno", kind, "")
check(not plugin:isnil(), "the plug-in loads")
leveled:add_processor_by_index(plugin, 0, nil, true)
for _, t in ipairs({leveled, reference}) do
  t:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)
end

local function difference(seconds)
  sleep(seconds)
  local a = leveled:peak_meter():meter_level(0, ARDOUR.MeterType.MeterPeak)
  local b = reference:peak_meter():meter_level(0, ARDOUR.MeterType.MeterPeak)
  return a - b
end

if kind == ARDOUR.PluginType.VST3 then
  local pi = plugin:to_insert():plugin(0)
  local labels = {}
  for i = 0, pi:parameter_count() - 1 do labels[#labels + 1] = pi:parameter_label(i) end
  check(table.concat(labels, ",", 1, 6) == "Bypass,Target,Tolerance,Range,Speed,Auto Target",
        "parameters in host order: " .. table.concat(labels, ","))
  check(math.abs(ARDOUR.LuaAPI.get_processor_param(plugin, 1) - 18 / 28) < 1e-4, "target defaults to -18 LUFS")

  -- Auto target off, tolerance 0, range 6 dB (normalised values of the parameters' linear ranges).
  ARDOUR.LuaAPI.set_processor_param(plugin, 5, 0.0)
  ARDOUR.LuaAPI.set_processor_param(plugin, 2, 0.0)
  ARDOUR.LuaAPI.set_processor_param(plugin, 3, 0.5)
  ARDOUR.LuaAPI.set_processor_param(plugin, 1, 1.0)   -- target -8 LUFS: the noise is quieter, so it is lifted
  local lift = difference(5)
  check(lift > 4.5 and lift < 7.5, string.format("quiet noise lifted by about 6 dB (%.2f dB)", lift))
  ARDOUR.LuaAPI.set_processor_param(plugin, 1, 0.0)   -- target -36 LUFS: the noise is louder, so it is cut
  local cut = difference(3)
  check(cut < -4.5 and cut > -7.5, string.format("loud noise pulled down by about 6 dB (%.2f dB)", cut))
else
  -- The host drives these parameters through the state only; with the defaults (auto target) a steady
  -- noise stays near its own level.
  local d = difference(4)
  check(d > -3.5 and d < 3.5, string.format("steady noise stays within the range (%.2f dB)", d))
  check(d == d, "output is a number")
end

Session:save_state("", false, false, false, false, false)
close_session()
print(failures == 0 and "RESULT PASS" or "RESULT FAIL")
