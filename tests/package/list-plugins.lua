-- Prints the plug-ins the DAW's scan found, one "plugin TYPE UNIQUE-ID NAME" line each (LV2 and VST3).
-- The list is filled once a session exists: an empty one on the dummy backend, in TARMENO_SESSION_DIR.
AudioEngine:set_backend("None (Dummy)", "", "")
assert(create_session(os.getenv("TARMENO_SESSION_DIR"), "scan", 48000), "could not create a session")
local types = { [ARDOUR.PluginType.LV2] = "LV2", [ARDOUR.PluginType.VST3] = "VST3" }
for p in ARDOUR.LuaAPI.list_plugins():iter() do
  if types[p.type] then print("plugin " .. types[p.type] .. " " .. p.unique_id .. " " .. p.name) end
end
close_session()
