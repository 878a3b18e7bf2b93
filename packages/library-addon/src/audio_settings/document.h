// The audio settings document: its records as held in memory, the strict decoder used on
// replace input (shapes, JSON kinds and the cleanup words only), the pretty text written to
// ".audio-settings.json" and the value form used for replies and comparisons. Maps are
// std::map over std::string, so keys come out in ascending UTF-8 byte order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"

namespace library::audio_settings {

using fw::json::Value;

enum class CleanupMode { off, plain, compressed };

struct MixCleanup {
  CleanupMode standard = CleanupMode::off;
  std::vector<std::string> extra;
  bool operator==(const MixCleanup&) const = default;
};

struct MixBlock {
  std::optional<double> gapBeforeSec, gain, fadeInSec, fadeOutSec, pan;
  std::optional<bool> loop;
  std::optional<std::string> endBlockId;
  std::optional<double> duckGain, duckAttackSec, duckReleaseSec;
  bool operator==(const MixBlock&) const = default;
};

struct Mix {
  std::map<std::string, double> charVolume;
  std::map<std::string, double> charPan;
  double bgmVolume = 60;
  bool ducking = true;
  std::map<std::string, bool> muted;
  std::map<std::string, bool> solo;
  double masterVolume = 100;
  double gapSec = 0.3;
  std::map<std::string, MixBlock> blockSettings;
  std::string loudnessTarget = "podcast";
  std::string format = "m4a";
  std::optional<MixCleanup> cleanup;
  bool operator==(const Mix&) const = default;
};

struct SpeakerSpeech {
  std::string execution;
  double speed = 1;
  bool operator==(const SpeakerSpeech&) const = default;
};

struct LocalVoice {
  std::optional<std::string> referenceAssetId;
  bool operator==(const LocalVoice&) const = default;
};

struct RoleVoices {
  std::string narrator;  // "NARRATOR"
  bool operator==(const RoleVoices&) const = default;
};

struct CloudVoices {
  RoleVoices roleVoiceCatalogIds;
  std::map<std::string, std::string> characterVoiceCatalogIds;
  bool operator==(const CloudVoices&) const = default;
};

struct Cast {
  std::map<std::string, SpeakerSpeech> speechBySpeaker;
  LocalVoice localVoice;
  std::map<std::string, LocalVoice> localVoiceByCharacter;
  std::map<std::string, CloudVoices> cloudVoicesByLocale;
  std::map<std::string, std::string> publicVoiceBySpeaker;
  std::vector<std::string> speakerOrder;
  std::vector<std::string> deliveryNotesOff;
  bool operator==(const Cast&) const = default;
};

struct Settings {
  std::optional<Cast> cast;
  std::map<std::string, Mix> mixByDocumentId;
  std::map<std::string, Value> filters;  // each value held unchanged
};

// Member-wise equality; filter values compared as JSON values (member order aside,
// integers never equal to floats).
bool operator==(const Settings& a, const Settings& b);

std::optional<Settings> decode_settings(const Value& value);
std::optional<SpeakerSpeech> decode_speaker_speech(const Value& value);
std::string write_settings_json(const Settings& settings);
Value settings_to_value(const Settings& settings);

}  // namespace library::audio_settings
