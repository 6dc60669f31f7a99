# Writes the chaos build's version script: the library's own (IN) with the simulation's
# hand (sim_control.cpp) among its global names (OUT).
file(READ ${IN} map)
string(REPLACE "global:" "global:\n    KorixChaosSim_Plugged;\n    KorixChaosSim_Describe;\n    KorixChaosSim_Unplug;\n    KorixChaosSim_Plug;\n    KorixChaosSim_GateEdge;\n    KorixChaosSim_Fault;" map "${map}")
file(WRITE ${OUT} "${map}")
