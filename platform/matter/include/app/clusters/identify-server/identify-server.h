#pragma once

// The Identify cluster's server: one object per endpoint, made by the
// application with its start and stop hooks. IdentifyTime counts down once a
// second on the system layer; the start hook runs when it leaves zero, the
// stop hook when it reaches zero (or is written 0).

#include <app-common/zap-generated/cluster-enums.h>
#include <lib/core/CHIPError.h>
#include <lib/core/DataModelTypes.h>
#include <system/SystemLayer.h>

struct Identify {
    using onIdentifyStartCb = void (*)(Identify*);
    using onIdentifyStopCb = onIdentifyStartCb;
    using onEffectIdentifierCb = onIdentifyStartCb;

    /** Registers the object for its endpoint (one per endpoint; a second one is a programming error). */
    Identify(chip::EndpointId endpoint, onIdentifyStartCb onIdentifyStart, onIdentifyStopCb onIdentifyStop,
             chip::app::Clusters::Identify::IdentifyTypeEnum identifyType,
             onEffectIdentifierCb onEffectIdentifier = nullptr,
             chip::app::Clusters::Identify::EffectIdentifierEnum effectIdentifier =
                 chip::app::Clusters::Identify::EffectIdentifierEnum::kBlink,
             chip::app::Clusters::Identify::EffectVariantEnum effectVariant =
                 chip::app::Clusters::Identify::EffectVariantEnum::kDefault);
    ~Identify();
    Identify(const Identify&) = delete;
    Identify& operator=(const Identify&) = delete;

    /** The object of an endpoint, null when none. */
    static Identify* Find(chip::EndpointId endpoint);

    /** The IdentifyTime write (Matter thread or stack lock). */
    CHIP_ERROR SetIdentifyTime(uint16_t seconds);
    uint16_t IdentifyTime() const {
        return mIdentifyTime;
    }

    chip::EndpointId mEndpoint;
    onIdentifyStartCb mOnIdentifyStart = nullptr;
    onIdentifyStopCb mOnIdentifyStop = nullptr;
    chip::app::Clusters::Identify::IdentifyTypeEnum mIdentifyType;
    onEffectIdentifierCb mOnEffectIdentifier;
    chip::app::Clusters::Identify::EffectIdentifierEnum mCurrentEffectIdentifier;
    chip::app::Clusters::Identify::EffectIdentifierEnum mTargetEffectIdentifier;
    chip::app::Clusters::Identify::EffectVariantEnum mEffectVariant;
    bool mActive = false;

private:
    static void OnTick(chip::System::Layer* layer, void* appState);

    uint16_t mIdentifyTime = 0;
    Identify* mNext = nullptr;
};
