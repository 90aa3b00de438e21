// @vitest-environment happy-dom
// The administration pages' pieces in a document: a refusal that names a field only by its label
// shows beside that field; the rights grid applies clicks that come faster than it is drawn; a
// refused right makes the session read the operator's rights again.
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { paramsOfMessage } from '../src/core/aoRules';
import { ApiClient, ApiError, setApiClient } from '../src/core/api';
import type { TypeParam } from '../src/core/endpoints/accessConfig';
import type { RegistryEntry } from '../src/core/endpoints/operators';
import { connectSession, phase, principal, rights } from '../src/core/session';
import { Form, TextField, useForm } from '../src/ui/Form';
import { RightsGrid } from '../src/ui/RightsGrid';
import { settle } from './helpers';

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement('div');
  document.body.appendChild(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
});

async function flush() {
  await act(async () => {
    await settle(3);
  });
}

describe('a refusal that names a param by its label', () => {
  const params: TypeParam[] = [{ key: 'localUnlockTimeSec', title: 'Время закрытия замка', type: 'int' }];
  function DoorForm(p: { submit: () => Promise<unknown> }) {
    const form = useForm<Record<string, unknown>>({
      initial: { name: '', 'p.localUnlockTimeSec': '700' },
      submit: p.submit,
      serverErrors: (e) => Object.fromEntries(paramsOfMessage(e.serverMessage, params).map((k) => [`p.${k}`, e.serverMessage])),
    });
    return (
      <Form form={form} submitLabel="Создать">
        <TextField form={form} name="name" label="Название" />
        <TextField form={form} name="p.localUnlockTimeSec" label="Время закрытия замка" />
      </Form>
    );
  }

  it('shows beside that field, not above the buttons', async () => {
    const message = 'недопустимое значение параметра «Время закрытия замка» объекта доступа door: допустимо от 0 до 600';
    render(<DoorForm submit={() => Promise.reject(new ApiError(400, message))} />, root);
    await act(() => {
      root.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    });
    await flush();
    expect(root.querySelector('[data-field="p.localUnlockTimeSec"] .field-error')?.textContent).toBe(message);
    expect(root.querySelector('[data-field="name"] .field-error')).toBeNull();
    expect(root.querySelector('[data-form-error]')?.textContent).toBe('Исправьте отмеченные поля');
  });
});

describe('the rights grid', () => {
  const registry: RegistryEntry[] = [
    { key: 'iam.persons.read', domain: 'iam', area: 'iam.persons', level: 'read', rank: 1, titleRu: 'Персоны — Чтение/использование' },
    { key: 'iam.persons.full', domain: 'iam', area: 'iam.persons', level: 'full', rank: 4, titleRu: 'Персоны — Полный контроль' },
    { key: 'journal.events.read', domain: 'journal', area: 'journal.events', level: 'read', rank: 1, titleRu: 'Журнал: события и отчёты — Чтение' },
  ];
  let seen: string[] = [];
  function Grid() {
    const [keys, setKeys] = useState<string[]>([]);
    seen = keys;
    return <RightsGrid id="g" registry={registry} value={keys} onChange={(f) => setKeys((k) => f(k))} own={['iam.persons.read', 'journal.events.read']} />;
  }

  it('applies two clicks made before it is drawn again, and offers no level beyond the editor\'s own', async () => {
    render(<Grid />, root);
    await flush();
    const radio = (area: string, level: string) => root.querySelector<HTMLInputElement>(`tr[data-area="${area}"] input[value="${level}"]`)!;
    await act(() => {
      radio('iam.persons', 'read').click();
      radio('journal.events', 'read').click();
    });
    await flush();
    expect([...seen].sort()).toEqual(['iam.persons.read', 'journal.events.read']);
    expect(radio('iam.persons', 'full').disabled).toBe(true);
  });
});

describe('the session', () => {
  it('reads the rights again after a refused right', async () => {
    const asked: string[] = [];
    let held = ['iam.persons.read'];
    const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
    setApiClient(
      new ApiClient(async (url) => {
        asked.push(url);
        if (url.endsWith('/api/auth/api/v1/me')) return json(200, { operator: { id: 7, login: 'clerk' }, permissions: held });
        return json(403, { error: 'permission denied' });
      }),
    );
    connectSession();
    principal.value = { operator: { id: 7, login: 'clerk' }, permissions: held };
    phase.value = 'signedIn';
    held = [];
    const { listPersons } = await import('../src/core/endpoints/persons');
    await listPersons({}).catch(() => undefined);
    await settle(5);
    expect(asked.filter((u) => u.endsWith('/me'))).toHaveLength(1);
    expect(rights.value).toEqual([]);
  });
});
