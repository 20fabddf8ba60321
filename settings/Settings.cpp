#include "settings/Settings.h"

// Definitions in one file, so that they register in this order (the list runs backwards from
// the last one). The ranges are those the configuration dialog offers.
IntSetting settingRpm("rpm", 0);
TextSetting settingSsaveFormat("ssave_format", "%filename%");
TextSetting settingSeparate("separate", ", ");
TextSetting settingFormat("format", "[$if2(%performer%,%artist%) - ]$if2(%title%,%filename%)");
TextSetting settingDumpDir("dumpdir", "c:\\");
IntSetting settingHttpBufferSize("http_bsize", 65536, 0, 64 * 1024 * 1024);
IntSetting settingPriority("priority", 5, 0, 6);
IntSetting settingBps("bps", 1, 0, 2);
IntSetting settingFsave("fsave", 0, 0, 1);
IntSetting settingAbr("abr", 0, 0, 1);
IntSetting settingProxyMode("proxy_mode", 1, 0, 2);
IntSetting settingDither("dither", 1, 0, 1);
IntSetting settingPrebuf1("prebuf1", 50, 1, 100);
IntSetting settingPrebuf2("prebuf2", 75, 1, 100);
IntSetting settingHttpSeek("httpseek2", 0, 0, 1);
IntSetting settingRg("rg", 1, 0, 1);
IntSetting settingRgMode("rg_mode", 0, 0, 1);
IntSetting settingRgNoclip("rg_noclip", 1, 0, 1);
IntSetting settingPreamp("preamp", 0, -120, 120);
IntSetting settingHardLimit("hardlimit", 0, 0, 1);
IntSetting settingFixSaved("fix0r", 1, 0, 1);
IntSetting settingSsaveSongs("ssave_songs", 0, 0, 1);
IntSetting settingRetries("retries", 0, 0, 999);
// Seconds a stream may take to connect (name, proxy tunnel and TLS included), to answer with its
// headers, and to send nothing while it plays. Ten seconds is far beyond what a working server
// needs on any line a stream can be heard over, and short enough that a user who meets a dead
// one is told so before reaching for stop.
IntSetting settingTimeoutConnect("timeout_connect", 10, 1, 300);
IntSetting settingTimeoutAnswer("timeout_answer", 10, 1, 300);
IntSetting settingTimeoutStall("timeout_stall", 10, 1, 300);
IntSetting settingMc6Downmix("mc6_dm", 0, 0, 5);
IntSetting settingMc6Map("_mc6_map", 0, 0, 1);
IntSetting settingMono("mono", 0, 0, 1);
IntSetting settingModeless("modeless", 0, 0, 1);
IntSetting settingRememberInfoSize("remember_infosize", 1, 0, 1);
IntSetting settingPreampRg("preamp_rg", 1, 0, 1);
IntSetting settingFullBuffer("fullbuf", 0, 0, 1);
FontSetting settingFont("font");
IntSetting settingHideSpecialFields("hide_special_fields", 1, 0, 1);
IntSetting settingAdvancedInfo("adv_info", 0, 0, 1);
IntSetting settingInfoboxWidth("infobox_sx", 0);
IntSetting settingInfoboxHeight("infobox_sy", 0);
IntSetting settingInfoboxX("infobox_x", 0);
IntSetting settingInfoboxY("infobox_y", 0);
