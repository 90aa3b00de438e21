// Roles and their rights: the permission table as a grid of domains, areas and levels. A change
// of a role's rights holds for its operators from their next request on; the built-in
// administrator role cannot be narrowed, and nobody may grant a right they do not hold.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import * as ops from '../../core/endpoints/operators';
import { t } from '../../core/i18n';
import { href, type PageProps } from '../../core/router';
import { can, refreshRights, rights } from '../../core/session';
import { Outcome, useAction } from '../../ui/action';
import { Badge, ListHead, Loaded, Section } from '../../ui/common';
import { useCreating } from '../../ui/EditorSection';
import { Form, TextField, useForm } from '../../ui/Form';
import { CancelButton, useConfirmed } from '../../ui/confirmed';
import { useResource } from '../../ui/resource';
import { RightsGrid } from '../../ui/RightsGrid';
import { SecurityTabs } from './shared';

export default function Roles(p: PageProps): JSX.Element {
  const [refresh, setRefresh] = useState(0);
  const list = useResource((signal) => ops.listRoles({ signal }), [refresh]);
  const chosen = p.query.get('role');
  const reload = () => setRefresh((r) => r + 1);
  const creating = useCreating(reload);
  return (
    <div class="page" id="page-roles">
      <ListHead title={t('nav.roles')} add={{ may: can('security.roles.add'), id: 'role-new', label: t('roles.new'), onClick: creating.start, adding: creating.open }} />
      <SecurityTabs />
      <Loaded r={list}>
        {(l) => {
          const roles = l.items ?? [];
          const role = roles.find((r) => String(r.id) === chosen);
          return (
            <>
              {creating.open ? <RoleCreate registry={l.permissionRegistry ?? []} onDone={creating.done} onCancel={creating.cancel} /> : null}
              <Section title={t('nav.roles')} id="roles">
                <ul class="plain">
                  {roles.map((r) => (
                    <li key={r.id} data-role={r.code}>
                      <a href={href('roles', {}, { role: r.id })} aria-current={role?.id === r.id ? 'true' : undefined}>
                        {r.name}
                      </a>{' '}
                      <span class="muted">{r.code}</span> {r.builtIn ? <Badge tone="info">{t('roles.builtIn')}</Badge> : null}{' '}
                      <span class="muted">{t('roles.rightsCount', { n: (r.permissions ?? []).length })}</span>
                    </li>
                  ))}
                </ul>
              </Section>
              {role ? <RoleEditor key={role.id} role={role} registry={l.permissionRegistry ?? []} onChanged={reload} /> : null}
            </>
          );
        }}
      </Loaded>
    </div>
  );
}

function RoleCreate(p: { registry: ops.RegistryEntry[]; onDone: () => void; onCancel: () => void }): JSX.Element {
  const [keys, setKeys] = useState<string[]>([]);
  const form = useForm<{ name: string; code: string; description: string }>({
    initial: { name: '', code: '', description: '' },
    rules: { name: { required: true } },
    submit: (v) => ops.createRole({ body: { name: v.name.trim(), code: v.code.trim() || undefined, description: v.description.trim(), permissions: keys } }),
    onDone: p.onDone,
  });
  return (
    <Section title={t('roles.new')} id="role-create">
      <Form
        form={form}
        id="role-form"
        submitLabel={t('roles.create')}
        extraButtons={<CancelButton onClick={p.onCancel} />}
      >
        <div class="form-row">
          <TextField form={form} name="name" label={t('roles.name')} id="role-name" />
          <TextField form={form} name="code" label={t('roles.code')} hint={t('roles.codeHint')} id="role-code" />
          <TextField form={form} name="description" label={t('roles.description')} />
        </div>
        <RightsGrid id="role-new-rights" registry={p.registry} value={keys} onChange={(f) => setKeys((k) => f(k))} own={rights.value} />
      </Form>
    </Section>
  );
}

function RoleEditor(p: { role: ops.Role; registry: ops.RegistryEntry[]; onChanged: () => void }): JSX.Element {
  const r = p.role;
  const [keys, setKeys] = useState<string[]>(r.permissions ?? []);
  const removal = useConfirmed<ops.Role>({
    question: (x) => t('roles.askDelete', { name: x.name }),
    run: async (x) => {
      await ops.deleteRole({ params: { roleId: x.id } });
      p.onChanged();
    },
  });
  const save = useAction();
  const mayChange = can('security.roles.full') && !(r.builtIn && r.code === 'admin');
  const changed = [...keys].sort().join() !== [...(r.permissions ?? [])].sort().join();
  const form = useForm<{ name: string; description: string }>({
    initial: { name: r.name, description: r.description ?? '' },
    rules: { name: { required: true } },
    submit: (v) => ops.patchRole({ params: { roleId: r.id }, body: { name: v.name.trim(), description: v.description.trim() } }),
    onDone: p.onChanged,
  });
  return (
    <Section
      title={t('roles.role', { name: r.name })}
      id="role-editor"
      actions={
        mayChange ? (
          <button type="button" class="danger" id="role-delete" onClick={() => removal.ask(r)}>
            {t('adm.delete')}
          </button>
        ) : null
      }
    >
      {can('security.roles.full') ? (
        <Form form={form} id="role-meta" class="form inline" submitLabel={t('form.save')}>
          <TextField form={form} name="name" label={t('roles.name')} />
          <TextField form={form} name="description" label={t('roles.description')} />
        </Form>
      ) : null}
      <h3>{t('roles.rights')}</h3>
      <RightsGrid id="role-rights" registry={p.registry} value={keys} onChange={mayChange ? (f) => setKeys((k) => f(k)) : undefined} own={rights.value} />
      {mayChange ? (
        <div class="buttons">
          <button
            type="button"
            class="primary"
            id="role-rights-save"
            disabled={save.busy || !changed}
            onClick={() =>
              void save.run(async () => {
                await ops.setRolePermissions({ params: { roleId: r.id }, body: { permissions: keys } });
                // The signed-in operator may hold this role: what is offered follows at once.
                await refreshRights();
                p.onChanged();
                return t('roles.rightsSaved');
              })
            }
          >
            {t('roles.saveRights')}
          </button>
          <Outcome note={save.note} />
          <Outcome note={removal.note} />
        </div>
      ) : null}
      {removal.dialog}
    </Section>
  );
}
