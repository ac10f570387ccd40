import type { ReactNode } from "react";
import { Logo } from "../frame/Logo";

export interface OnboardingFrameProps {
  step: string;
  narrow?: boolean;
  kicker: ReactNode;
  title: ReactNode;
  lede?: ReactNode;
  children?: ReactNode;
}

/** The full-window frame of every set-up step: logo, kicker, title, lede, then the step's content. */
export function OnboardingFrame({ step, narrow = false, kicker, title, lede, children }: OnboardingFrameProps) {
  return (
    <main className="onboarding" aria-label="Set up velmora" data-step={step}>
      <div className={narrow ? "onboarding-body narrow" : "onboarding-body"}>
        <Logo className="onboarding-logo" />
        <p className="onboarding-kicker">{kicker}</p>
        <h1 className="onboarding-title">{title}</h1>
        {lede !== undefined && lede !== null && <p className="onboarding-lede">{lede}</p>}
        <div className="onboarding-content">{children}</div>
      </div>
    </main>
  );
}
