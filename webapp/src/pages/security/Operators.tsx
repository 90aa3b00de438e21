// Operators: their accounts (login, name, role, state, last sign-in), a new account, changes of
// name, role and state, a password set by an administrator (which the operator must change at the
// next sign-in, and which ends the account's sessions), the personal rights beside the role's,
// and deletion.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import type { Operator } from '../../core/endpoints/auth';
import * as ops from '../../core/endpoints/operators';
import { formatDateTime } from '../../core/format';
import { t } from '../../core/i18n';
import { href, type PageProps } from '../../core/router';
import { can, principal, refreshRights, rights } from '../../core/session';
import { Outcome, useAction } from '../../ui/action';
import { Badge, ListHead, Loaded, Section } from '../../ui/common';
import { useCreating } from '../../ui/EditorSection';
import { Form, SelectField, TextField, useForm } from '../../ui/Form';
import { CancelButton, useConfirmed } from '../../ui/confirmed';
import { useResource } from '../../ui/resource';
import { RightsGrid } from '../../ui/RightsGrid';
import { SecurityTabs } from './shared';

export default function Operators(p: PageProps): JSX.Element {
  const [refresh, setRefresh] = useState(0);
  const list = useResource((signal) => ops.listOperators({ signal }), [refresh]);
  const chosen = p.query.get('operator');
  const reload = () => setRefresh((r) => r + 1);
  const creating = useCreating(reload);
  return (
    <div class="page" id="page-operators">
      <ListHead title={t('nav.operators')} add={{ may: can('security.operators.add'), id: 'operator-new', label: t('ops.new'), onClick: creating.start, adding: creating.open }} />
      <SecurityTabs />
      <Loaded r={list}>
        {(l) => {
          const roles = l.roles ?? [];
          const items = l.items ?? [];
          const op = items.find((x) => String(x.id) === chosen);
          return (
            <>
              {creating.open ? <OperatorCreate roles={roles} onDone={creating.done} onCancel={creating.cancel} /> : null}
              <table class="data" id="operators">
                <thead>
                  <tr>
                    <th scope="col">{t('ops.login')}</th>
                    <th scope="col">{t('ops.name')}</th>
                    <th scope="col">{t('ops.role')}</th>
                    <th scope="col">{t('ops.state')}</th>
                    <th scope="col">{t('ops.lastLogin')}</th>
                  </tr>
                </thead>
                <tbody>
                  {items.map((x) => (
                    <tr key={x.id} data-operator={x.login}>
                      <td>
                        <a href={href('operators', {}, { operator: x.id })}>{x.login}</a>
                      </td>
                      <td>{x.displayName}</td>
                      <td>{x.roleName ?? ''}</td>
                      <td>
                        <Badge tone={x.status === 'disabled' ? 'off' : 'ok'}>{t(x.status === 'disabled' ? 'ops.disabled' : 'ops.active')}</Badge>{' '}
                        {x.mustChangePassword ? <Badge tone="warn">{t('ops.mustChange')}</Badge> : null}
                      </td>
                      <td>{x.lastLoginAt ? formatDateTime(x.lastLoginAt) : ''}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
              {op ? <OperatorEditor key={`${op.id}-${refresh}`} op={op} roles={roles} registry={l.permissionRegistry ?? []} onChanged={reload} /> : null}
            </>
          );
        }}
      </Loaded>
    </div>
  );
}

function roleOptions(roles: ops.Role[]): { value: string; label: string }[] {
  return [{ value: '0', label: t('ops.noRole') }, ...roles.map((r) => ({ value: String(r.id), label: r.name }))];
}

function statusOptions(): { value: string; label: string }[] {
  return [
    { value: 'active', label: t('ops.active') },
    { value: 'disabled', label: t('ops.disabled') },
  ];
}

type CreateValues = { login: string; displayName: string; password: string; roleId: string; status: string };

function OperatorCreate(p: { roles: ops.Role[]; onDone: () => void; onCancel: () => void }): JSX.Element {
  const form = useForm<CreateValues>({
    initial: { login: '', displayName: '', password: '', roleId: '0', status: 'active' },
    rules: { ...ops.OPERATOR_RULES, password: { ...ops.OPERATOR_RULES.password } },
    submit: (v) =>
      ops.createOperator({
        body: { login: v.login.trim(), displayName: v.displayName.trim(), password: v.password, roleId: Number(v.roleId) || undefined, status: v.status as 'active' },
      }),
    onDone: p.onDone,
  });
  return (
    <Section title={t('ops.new')} id="operator-create">
      <Form
        form={form}
        id="operator-form"
        submitLabel={t('ops.create')}
        extraButtons={<CancelButton onClick={p.onCancel} />}
      >
        <div class="form-row">
          <TextField form={form} name="login" label={t('ops.login')} id="operator-login" autoComplete="off" />
          <TextField form={form} name="displayName" label={t('ops.name')} id="operator-name" />
          <TextField form={form} name="password" label={t('ops.password')} type="password" id="operator-password" autoComplete="new-password" />
        </div>
        <div class="form-row">
          <SelectField form={form} name="roleId" label={t('ops.role')} id="operator-role" options={roleOptions(p.roles)} />
          <SelectField form={form} name="status" label={t('ops.state')} options={statusOptions()} />
        </div>
      </Form>
    </Section>
  );
}

type EditValues = { displayName: string; roleId: string; status: string; password: string };

function OperatorEditor(p: { op: Operator; roles: ops.Role[]; registry: ops.RegistryEntry[]; onChanged: () => void }): JSX.Element {
  const op = p.op;
  const self = principal.value?.operator?.id === op.id;
  const full = can('security.operators.full');
  const roleKeys = p.roles.find((r) => r.id === op.roleId)?.permissions ?? [];
  const [personal, setPersonal] = useState<string[] | null>(null);
  const removal = useConfirmed<Operator>({
    question: (x) => t('ops.askDelete', { login: x.login }),
    run: async (x) => {
      await ops.deleteOperator({ params: { operatorId: x.id } });
      p.onChanged();
    },
  });
  const act = useAction();
  const form = useForm<EditValues>({
    initial: { displayName: op.displayName ?? '', roleId: String(op.roleId ?? 0), status: op.status ?? 'active', password: '' },
    rules: { password: ops.OPERATOR_RULES.password },
    submit: async (v) => {
      const body: ops.OperatorPatch = { displayName: v.displayName.trim(), status: v.status as 'active', roleId: Number(v.roleId) };
      if (v.password) body.password = v.password;
      const r = await ops.patchOperator({ params: { operatorId: op.id }, body });
      if (self) await refreshRights();
      return r;
    },
    onDone: p.onChanged,
  });
  // Effective rights are the role's and the personal ones; the personal ones are those the role lacks.
  const effective = op.permissions ?? [];
  const initialOwn = effective.filter((k) => !roleKeys.includes(k));
  const own = personal ?? initialOwn;
  return (
    <Section
      title={t('ops.operator', { login: op.login })}
      id="operator-editor"
      actions={
        full && !self ? (
          <button type="button" class="danger" id="operator-delete" onClick={() => removal.ask(op)}>
            {t('adm.delete')}
          </button>
        ) : null
      }
    >
      {full ? (
        <Form form={form} id="operator-edit" submitLabel={t('form.save')}>
          <div class="form-row">
            <TextField form={form} name="displayName" label={t('ops.name')} />
            <SelectField form={form} name="roleId" label={t('ops.role')} id="operator-edit-role" options={roleOptions(p.roles)} />
            <SelectField form={form} name="status" label={t('ops.state')} options={statusOptions()} />
          </div>
          <TextField form={form} name="password" label={t('ops.newPassword')} type="password" autoComplete="new-password" hint={t('ops.passwordHint')} />
        </Form>
      ) : null}
      <h3>{t('ops.rights')}</h3>
      <p class="hint">{t('ops.rightsHint')}</p>
      <RightsGrid
        id="operator-rights"
        registry={p.registry}
        value={[...roleKeys, ...own]}
        inherited={roleKeys}
        own={rights.value}
        onChange={full ? (f) => setPersonal((prev) => f([...roleKeys, ...(prev ?? initialOwn)]).filter((k) => !roleKeys.includes(k))) : undefined}
      />
      {full && personal ? (
        <div class="buttons">
          <button
            type="button"
            class="primary"
            id="operator-rights-save"
            disabled={act.busy}
            onClick={() =>
              void act.run(async () => {
                await ops.setOperatorPermissions({ params: { operatorId: op.id }, body: { permissions: personal } });
                if (self) await refreshRights();
                setPersonal(null);
                p.onChanged();
                return t('roles.rightsSaved');
              })
            }
          >
            {t('roles.saveRights')}
          </button>
        </div>
      ) : null}
      <Outcome note={act.note} block />
      <Outcome note={removal.note} block />
      {removal.dialog}
    </Section>
  );
}
