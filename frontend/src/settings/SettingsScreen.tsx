import { useCallback, useContext, useEffect, useRef, useState } from "react";
import { displayError } from "../engine";
import { PageHeader } from "../frame/PageHeader";
import { RepoPicker, useRepoPicker } from "../frame/RepoPicker";
import { EngineHealthSection } from "../health/EngineHealthSection";
import { slots, type SettingsScreenProps } from "../routes/slots";
import { StoreContext, useAppState } from "../store";
import { ClaudeModeSection } from "./ClaudeMode";
import {
  changeSet,
  changedKeys,
  countText,
  displayValue,
  invalidLabels,
  layerValues,
  needsNumberText,
  otherSettings,
  overrideClear,
  projectDefinitions,
  readSettingsAnswer,
  rebase,
  userDefinitions,
  type SettingDefinition,
  type SettingsAnswer,
  type Values,
} from "./model";
import { EditedBadge, ListToggle, SettingsRow, SettingsSection } from "./Section";
import { SettingControl } from "./SettingControl";
import "./settings.css";

const NAV: readonly { id: string; label: string }[] = [
  { id: "your-settings", label: "Your settings" },
  { id: "this-repo", label: "Project rules" },
  { id: "permissions", label: "Permissions" },
  { id: "providers", label: "Providers" },
  { id: "engine", label: "Engine & health" },
  { id: "staff", label: "Staff only" },
  { id: "about", label: "About" },
];

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function scrollToSection(id: string | undefined) {
  if (!id) return;
  document.getElementById(id)?.scrollIntoView?.({ behavior: "smooth", block: "start" });
}

interface Layer {
  base: Values;
  draft: Values;
}
interface Drafts {
  user: Layer;
  project: Layer & { repo: string | null };
}

const EMPTY_DRAFTS: Drafts = { user: { base: {}, draft: {} }, project: { base: {}, draft: {}, repo: null } };

/** Lays a fresh answer under the drafts: pending edits stay on the same layer, a project draft of
 *  another repository starts over. */
function nextDrafts(d: Drafts, answer: SettingsAnswer, repo: string | null): Drafts {
  const userBase = layerValues(answer.user, userDefinitions);
  const projectBase = layerValues(answer.repo, projectDefinitions);
  const sameRepo = d.project.repo === repo;
  return {
    user: { base: userBase, draft: rebase(d.user.base, d.user.draft, userBase, userDefinitions) },
    project: {
      base: projectBase,
      draft: sameRepo ? rebase(d.project.base, d.project.draft, projectBase, projectDefinitions) : projectBase,
      repo,
    },
  };
}

function KeyValueList({ entries, note }: { entries: [string, string][]; note: string }) {
  return (
    <div className="settings-others">
      <dl className="settings-kv">
        {entries.map(([key, value]) => (
          <div key={key} className="settings-kv-row">
            <dt className="mono">{key}</dt>
            <dd className="mono">{value}</dd>
          </div>
        ))}
      </dl>
      <p className="settings-note">{note}</p>
    </div>
  );
}

function EmptyBody() {
  return <p className="settings-empty">Nothing here yet.</p>;
}

export function SettingsScreen(props: SettingsScreenProps) {
  if (!useContext(StoreContext)) throw new Error("SettingsScreen needs a <StoreContext.Provider>");
  return <SettingsBody {...props} />;
}

function SettingsBody({ client, installCli, appUpdater, appUpdates, releaseBuildUpdater, readAbout, section, ask, rule }: SettingsScreenProps) {
  const connection = useAppState((s) => s.connection);
  const { repo, setRepo, repos } = useRepoPicker();
  const reposLoaded = repos !== null;

  const [staff, setStaff] = useState(false);
  const [settings, setSettings] = useState<{ answer: SettingsAnswer; repo: string | null } | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [drafts, setDrafts] = useState<Drafts>(EMPTY_DRAFTS);
  const [saving, setSaving] = useState(false);
  const [userNotice, setUserNotice] = useState<string | null>(null);
  const [userError, setUserError] = useState<string | null>(null);
  const [projectNotice, setProjectNotice] = useState<string | null>(null);
  const [projectError, setProjectError] = useState<string | null>(null);
  const [moreOpen, setMoreOpen] = useState(false);
  const [otherOpen, setOtherOpen] = useState(false);
  const [elseOpen, setElseOpen] = useState(false);
  const latest = useRef(0);
  const savingRef = useRef(false);

  useEffect(() => {
    let current = true;
    client.debug().then(
      (d) => current && setStaff(d?.staff === true),
      () => current && setStaff(false),
    );
    return () => {
      current = false;
    };
  }, [client]);

  const load = useCallback(
    async (root: string | null) => {
      const n = ++latest.current;
      try {
        const answer = readSettingsAnswer(await client.config(root));
        if (latest.current !== n) return;
        setSettings({ answer, repo: root });
        setDrafts((d) => nextDrafts(d, answer, root));
        setLoadError(null);
      } catch (e) {
        if (latest.current === n) setLoadError(`Could not load settings: ${displayError(messageOf(e))}`);
      }
    },
    [client],
  );

  useEffect(() => {
    if (!reposLoaded) return;
    setSettings(null);
    setProjectNotice(null);
    setProjectError(null);
    void load(repo);
  }, [reposLoaded, repo, load]);

  useEffect(
    () => () => {
      latest.current++;
    },
    [],
  );

  const shown = settings !== null;
  useEffect(() => {
    scrollToSection(section);
  }, [section, ask, shown]);

  const ownSettings = settings !== null && repo !== null && settings.repo === repo;
  const userChanged = changedKeys(drafts.user.base, drafts.user.draft, userDefinitions);
  const userInvalid = invalidLabels(drafts.user.draft, userDefinitions, userChanged);
  const projectChanged = changedKeys(drafts.project.base, drafts.project.draft, projectDefinitions);
  const projectInvalid = invalidLabels(drafts.project.draft, projectDefinitions);

  const runSave = async (send: () => Promise<void>) => {
    if (savingRef.current) return;
    savingRef.current = true;
    setSaving(true);
    try {
      await send();
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  const saveUser = () =>
    runSave(async () => {
      if (userChanged.length === 0 || userInvalid.length > 0) return;
      try {
        const answer = await client.patchConfig({ scope: "user", values: changeSet(drafts.user.base, drafts.user.draft, userDefinitions) });
        setUserNotice(`Saved ${(answer?.updated ?? []).join(", ")} for every project to ${answer?.path ?? ""}`);
        setUserError(null);
      } catch (e) {
        setUserError(`Could not save: ${displayError(messageOf(e))}`);
        return;
      }
      await load(repo);
    });

  const saveProject = () =>
    runSave(async () => {
      if (repo === null || !ownSettings || projectChanged.length === 0 || projectInvalid.length > 0) return;
      try {
        const answer = await client.patchConfig({
          scope: "repo",
          repo,
          values: changeSet(drafts.project.base, drafts.project.draft, projectDefinitions),
        });
        setProjectNotice(`Saved ${(answer?.updated ?? []).join(", ")} to ${answer?.path ?? ""}`);
        setProjectError(null);
      } catch (e) {
        setProjectError(`Could not save: ${displayError(messageOf(e))}`);
        return;
      }
      await load(repo);
    });

  const clearOverride = (definition: SettingDefinition, source: "local" | "repo") =>
    runSave(async () => {
      if (repo === null) return;
      try {
        await client.patchConfig(overrideClear(source, definition.key, repo));
      } catch (e) {
        setUserError(`Could not save: ${displayError(messageOf(e))}`);
        return;
      }
      await load(repo);
    });

  const editUser = (key: string, value: unknown) => {
    setUserNotice(null);
    setDrafts((d) => ({ ...d, user: { ...d.user, draft: { ...d.user.draft, [key]: value } } }));
  };
  const editProject = (key: string, value: unknown) => {
    setProjectNotice(null);
    setDrafts((d) => ({ ...d, project: { ...d.project, draft: { ...d.project.draft, [key]: value } } }));
  };

  const userRow = (definition: SettingDefinition) => {
    const id = `setting-${definition.key}`;
    const source = ownSettings ? settings.answer.overrides[definition.key] : undefined;
    const projectValue = settings?.answer.repo?.[definition.key];
    const edited = userChanged.includes(definition.key);
    return (
      <SettingsRow
        key={definition.key}
        label={definition.label}
        controlId={id}
        badges={edited && <EditedBadge />}
        help={
          <>
            <p>{definition.blurb}</p>
            {source && (
              <div className="settings-override">
                <span>{`${displayValue(definition, projectValue)} in this project`}</span>
                <button type="button" className="btn-quiet settings-link" disabled={saving} onClick={() => void clearOverride(definition, source)}>
                  {source === "local" ? "Clear override" : "Clear in .velmora/config.json"}
                </button>
                {source === "repo" && <span className="settings-note">Committed: this changes the file for everyone on the repo.</span>}
              </div>
            )}
          </>
        }
      >
        <SettingControl id={id} definition={definition} value={drafts.user.draft[definition.key]} disabled={saving} onChange={(v) => editUser(definition.key, v)} />
      </SettingsRow>
    );
  };

  const userOthers = otherSettings(settings?.answer.user ?? null, { hideInternal: true });
  const projectOthers = otherSettings(settings?.answer.repo ?? null, { hideInternal: false });
  const common = userDefinitions.filter((d) => d.common);
  const more = userDefinitions.filter((d) => !d.common);
  const showUserSave = userChanged.length > 0 || userNotice !== null || userError !== null;
  const projectPending = projectChanged.length > 0;

  const PermissionsSection = slots.PermissionsSection;
  const OrgApprovals = slots.OrgApprovalsPanel;
  const ProvidersSection = slots.ProvidersSection;
  const StaffSection = slots.StaffSection;
  const AboutSection = slots.AboutSection;

  return (
    <div className={projectPending ? "settings-screen with-bar" : "settings-screen"}>
      <PageHeader
        title="Settings"
        lede="Your settings apply to every project; a project can override them. Below: permissions, this project's rules, sign-ins and engine health."
      >
        <RepoPicker repo={repo} setRepo={setRepo} repos={repos} disabled={saving} />
      </PageHeader>

      <nav className="settings-nav" aria-label="Settings sections">
        {NAV.filter((n) => n.id !== "staff" || staff).map((n) => (
          <button key={n.id} type="button" className="btn-quiet settings-nav-button" onClick={() => scrollToSection(n.id)}>
            {n.label}
          </button>
        ))}
      </nav>

      {reposLoaded && repos.length === 0 && <p className="settings-note">No repo yet: start a session in one and it shows here.</p>}

      {loadError !== null && (
        <div className="alert" role="alert">
          <p>{loadError}</p>
          <button type="button" className="btn" onClick={() => void load(repo)}>
            Retry
          </button>
        </div>
      )}

      {settings !== null && (
        <SettingsSection id="your-settings" title="Your settings" blurb="Saved to ~/.velmora/config.json and applied to every project, unless a project overrides one.">
          {common.map(userRow)}
          {moreOpen && more.map(userRow)}
          <div className="settings-row settings-toggles">
            <ListToggle label="More" count={more.length} open={moreOpen} onToggle={() => setMoreOpen((o) => !o)} />
            {userOthers.length > 0 && (
              <ListToggle label="Other settings you have" count={userOthers.length} open={otherOpen} onToggle={() => setOtherOpen((o) => !o)} />
            )}
          </div>
          {otherOpen && userOthers.length > 0 && (
            <KeyValueList entries={userOthers} note="~/.velmora/config.json: what you have set for every repo, which a repo's own files override." />
          )}
          {userChanged.length > 0 && userInvalid.length > 0 && (
            <div className="settings-row">
              <p className="alert" role="alert">
                {needsNumberText(userInvalid)}
              </p>
            </div>
          )}
          {showUserSave && (
            <div className="settings-save">
              {userChanged.length > 0 ? (
                <span className="settings-count">{`${countText(userChanged.length)}, for every project`}</span>
              ) : (
                userNotice !== null && (
                  <span className="settings-notice" role="status">
                    {userNotice}
                  </span>
                )
              )}
              {userError !== null && (
                <span className="settings-error" role="alert">
                  {userError}
                </span>
              )}
              {userChanged.length > 0 && (
                <span className="settings-save-buttons">
                  <button type="button" className="btn" disabled={saving} onClick={() => setDrafts((d) => ({ ...d, user: { ...d.user, draft: d.user.base } }))}>
                    Discard
                  </button>
                  <button type="button" className="btn-primary" disabled={saving || userInvalid.length > 0} onClick={() => void saveUser()}>
                    {saving ? "Saving…" : "Save your settings"}
                  </button>
                </span>
              )}
            </div>
          )}
        </SettingsSection>
      )}

      {settings !== null && <ClaudeModeSection client={client} />}

      {ownSettings && (
        <SettingsSection id="this-repo" title="Project rules" blurb="Only a repo's own files carry these, so they save to this repo.">
          {projectDefinitions.map((definition) => {
            const id = `project-${definition.key}`;
            return (
              <SettingsRow
                key={definition.key}
                label={definition.label}
                controlId={id}
                badges={projectChanged.includes(definition.key) && <EditedBadge />}
                help={definition.blurb}
                wide
              >
                <SettingControl
                  key={drafts.project.repo ?? ""}
                  id={id}
                  definition={definition}
                  value={drafts.project.draft[definition.key]}
                  disabled={saving}
                  onChange={(v) => editProject(definition.key, v)}
                />
              </SettingsRow>
            );
          })}
          {projectOthers.length > 0 && (
            <div className="settings-row settings-toggles">
              <ListToggle label="Everything else" count={projectOthers.length} open={elseOpen} onToggle={() => setElseOpen((o) => !o)} />
            </div>
          )}
          {elseOpen && projectOthers.length > 0 && (
            <KeyValueList
              entries={projectOthers}
              note="Edit these in .velmora/config.json (the repo's, committed) or .velmora/config.local.json (yours)."
            />
          )}
        </SettingsSection>
      )}

      {PermissionsSection ? (
        <PermissionsSection client={client} rule={rule} ask={ask} />
      ) : (
        <SettingsSection
          id="permissions"
          title="Permissions"
          blurb="What your agents do without asking, what asks you, and what is blocked. When two rules disagree, the deny wins."
        >
          <EmptyBody />
        </SettingsSection>
      )}

      <SettingsSection id="organization" title="Organization" blurb="Your organization's members, their roles, and the approval limits it sets.">
        <SettingsRow label="Organization approvals" help="For an organization's admins: assign roles and set which approvals members may save." wide>
          {OrgApprovals ? <OrgApprovals client={client} /> : <EmptyBody />}
        </SettingsRow>
      </SettingsSection>

      {ProvidersSection ? (
        <ProvidersSection client={client} repo={repo} keys={settings?.answer.keys ?? null} reloadSettings={() => load(repo)} />
      ) : (
        <SettingsSection
          id="providers"
          title="Providers"
          blurb="Connect your AI accounts to use them in velmora. Each provider has its own sign-in. API keys are optional for setups that need them; they're stored in your keychain."
        >
          <EmptyBody />
        </SettingsSection>
      )}

      <EngineHealthSection client={client} repo={reposLoaded ? repo : undefined} connection={connection} installCli={installCli} />

      {staff &&
        (StaffSection ? (
          <StaffSection client={client} appUpdater={appUpdater} releaseBuildUpdater={releaseBuildUpdater} readAbout={readAbout} />
        ) : (
          <SettingsSection id="staff" title="Staff only" blurb="Internal tools for Velmora staff. Not shown to customers." staff>
            <EmptyBody />
          </SettingsSection>
        ))}

      {AboutSection ? (
        <AboutSection readAbout={readAbout} appUpdates={appUpdates} />
      ) : (
        <SettingsSection id="about" title="About">
          <EmptyBody />
        </SettingsSection>
      )}

      {projectNotice !== null && !projectPending && (
        <p className="settings-notice" role="status">
          {projectNotice}
        </p>
      )}

      {projectPending && (
        <div className="settings-bar" role="region" aria-label="Project rules changes">
          <div className="settings-bar-main">
            <span className="settings-count">{countText(projectChanged.length)}</span>
            <span className="settings-note">Project rules save to this repo: .velmora/config.local.json, not committed.</span>
            <span className="settings-save-buttons">
              <button
                type="button"
                className="btn"
                disabled={saving}
                onClick={() => setDrafts((d) => ({ ...d, project: { ...d.project, draft: d.project.base } }))}
              >
                Discard
              </button>
              <button type="button" className="btn-primary" disabled={saving || projectInvalid.length > 0} onClick={() => void saveProject()}>
                {saving ? "Saving…" : "Save"}
              </button>
            </span>
          </div>
          {projectInvalid.length > 0 && (
            <p className="alert" role="alert">
              {needsNumberText(projectInvalid)}
            </p>
          )}
          {projectError !== null && (
            <p className="settings-error" role="alert">
              {projectError}
            </p>
          )}
        </div>
      )}
    </div>
  );
}
