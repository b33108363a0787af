/*
 * Builds a map from audio endpoint identifiers to the caller's own names for those endpoints,
 * through the Windows multimedia device API over COM. ReadAudioEndpointMap initialises COM,
 * creates the device enumerator and runs enumAudioDevices once for playback and once for capture.
 * Each pass reads every endpoint's identifier and friendly names and keeps only endpoints whose
 * name is in the matching list. A failing endpoint does not stop its pass, and the map comes back
 * with the last pass error.
 */
#include "platform/audio_endpoint_map.h"

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <mmdeviceapi.h>
#include <propsys.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace platform {
namespace {

// The identifiers are spelled out here so that no extra import library is needed.
const CLSID kMMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
const IID kIMMDeviceEnumerator = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
const PROPERTYKEY kDeviceInterfaceFriendlyName = {
    {0x026E516E, 0xB814, 0x414B, {0x83, 0xCD, 0x85, 0x6D, 0x6F, 0xEF, 0x48, 0x22}}, 2};
const PROPERTYKEY kDeviceFriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
constexpr DWORD kAllStates = 0xF;
constexpr DWORD kContext = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

base::Error hresultError(HRESULT hr) {
  // The code prints as eight upper-case hex digits, so 5 reads HRESULT 0x00000005.
  return base::Errorf("HRESULT 0x{:08X}", static_cast<unsigned long>(hr));
}

std::string toUtf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0')
    return {};
  // Passing -1 makes the size include the terminating NUL, hence the check for at most one byte
  // and the trim below: L"ab" gives 3, trimmed to 2.
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1)
    return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size - 1));
  return out;
}

template <typename T>
void release(T*& object) {
  if (object != nullptr) {
    object->Release();
    // Nulling the pointer makes a second release call do nothing.
    object = nullptr;
  }
}

// A string property, or nothing when it cannot be read.
std::optional<std::string> readString(IPropertyStore* store, const PROPERTYKEY& key) {
  PROPVARIANT value;
  PropVariantInit(&value);
  if (FAILED(store->GetValue(key, &value)))
    return std::nullopt;
  // A readable value of another type yields an empty string rather than nothing.
  std::string text = value.vt == VT_LPWSTR ? toUtf8(value.pwszVal) : std::string();
  PropVariantClear(&value);
  return text;
}

// Identifier, interface friendly name and device friendly name; empty where unreadable.
std::tuple<std::string, std::string, std::string> getAudioDeviceProperties(IMMDevice* device) {
  LPWSTR rawId = nullptr;
  // Without an identifier all three come back empty, and the caller skips the endpoint.
  if (FAILED(device->GetId(&rawId)))
    return {};
  std::string id = toUtf8(rawId);
  CoTaskMemFree(rawId);

  IPropertyStore* store = nullptr;
  if (FAILED(device->OpenPropertyStore(STGM_READ, &store)))
    return {id, {}, {}};
  std::tuple<std::string, std::string, std::string> result{id, {}, {}};
  // The device friendly name is read only when the interface name was, since an endpoint without
  // an interface name is skipped anyway.
  if (auto interfaceName = readString(store, kDeviceInterfaceFriendlyName)) {
    std::get<1>(result) = *interfaceName;
    if (auto deviceName = readString(store, kDeviceFriendlyName))
      std::get<2>(result) = *deviceName;
  }
  release(store);
  return result;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

base::Error enumAudioDevices(bool playback, IMMDeviceEnumerator* enumerator,
                             const std::vector<std::string>& known, AudioEndpointMap& map) {
  const EDataFlow flow = playback ? eRender : eCapture;
  IMMDeviceCollection* collection = nullptr;
  HRESULT hr = enumerator->EnumAudioEndpoints(flow, kAllStates, &collection);
  if (FAILED(hr))
    return hresultError(hr).Wrap(fmt::format("failed to enumerate audio devices({}): ", int(flow)));

  base::Error firstItemError;
  UINT count = 0;
  // An unreadable count is treated as an empty collection.
  if (FAILED(collection->GetCount(&count)))
    count = 0;
  for (UINT i = 0; i < count; ++i) {
    IMMDevice* device = nullptr;
    hr = collection->Item(i, &device);
    if (FAILED(hr)) {
      // Only the first failing item is reported, and the loop goes on with the rest.
      if (!firstItemError)
        firstItemError = hresultError(hr).Wrap(fmt::format("failed to get audio device({}): ", i));
      continue;
    }
    auto [id, interfaceName, deviceName] = getAudioDeviceProperties(device);
    // The interface name is preferred: with known {"Speakers"}, an endpoint whose interface name
    // is "USB Audio" and whose device name is "Speakers" maps its id to "Speakers".
    if (!id.empty() && !interfaceName.empty()) {
      if (listed(known, interfaceName))
        map[id] = interfaceName;
      else if (listed(known, deviceName))
        map[id] = deviceName;
    }
    release(device);
  }
  release(collection);
  return firstItemError;
}

}  // namespace

AudioEndpointMapResult ReadAudioEndpointMap(const std::vector<std::string>& playbacks,
                                            const std::vector<std::string>& captures) {
  // A failed init, such as COM already set up in another mode on this thread, still lets the
  // enumerator be tried; only a successful init, S_FALSE included, is balanced by CoUninitialize.
  const HRESULT comResult = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const bool comReady = SUCCEEDED(comResult);

  IMMDeviceEnumerator* enumerator = nullptr;
  HRESULT hr = CoCreateInstance(kMMDeviceEnumerator, nullptr, kContext, kIMMDeviceEnumerator,
                                reinterpret_cast<void**>(&enumerator));
  if (FAILED(hr)) {
    AudioEndpointMapResult failed;
    if (!comReady)
      failed.error = base::Errorf("failed to init com {} failed to get audio device collection: {}",
                                  hresultError(comResult).message(), hresultError(hr).message());
    else
      failed.error = hresultError(hr).Wrap("failed to create audio device collection: ");
    if (comReady)
      CoUninitialize();
    return failed;
  }

  AudioEndpointMapResult result{AudioEndpointMap{}, {}};
  // Both passes fill the same map, and when both fail the capture error replaces the playback one.
  if (auto err = enumAudioDevices(true, enumerator, playbacks, *result.map))
    result.error = err.Wrap("failed to enumerate audio playback devices: ");
  if (auto err = enumAudioDevices(false, enumerator, captures, *result.map))
    result.error = err.Wrap("failed to enumerate audio recording devices: ");

  release(enumerator);
  if (comReady)
    CoUninitialize();
  return result;
}

}  // namespace platform
